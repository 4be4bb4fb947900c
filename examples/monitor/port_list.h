// --list: the serial ports the system has, one line each.
#ifndef PORT_LIST_H
#define PORT_LIST_H

#include <QStringList>

QStringList port_list_lines();
// The bare names, for the hint after an unknown port.
QStringList port_names();

#endif // PORT_LIST_H
