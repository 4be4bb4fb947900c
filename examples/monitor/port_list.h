// SPDX-License-Identifier: MIT
// --list: the serial ports the system has, one line each, and a line of
// the other names that open it when there are any.
#ifndef PORT_LIST_H
#define PORT_LIST_H

#include "zr_serial_manager.h"

#include <QStringList>

QStringList port_list_lines(const zr_serial_manager& manager, bool utf8);
// The bare names, for the hint after an unknown port.
QStringList port_names(const zr_serial_manager& manager);

#endif // PORT_LIST_H
