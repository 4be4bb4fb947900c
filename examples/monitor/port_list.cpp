// SPDX-License-Identifier: MIT
#include "port_list.h"

#include "dump_format.h"

// Asks the manager for its available ports on each call and turns each one into a string, keeping
// the manager's order.
QStringList port_list_lines(const zr_serial_manager& manager, bool utf8)
{
    QStringList lines;
    for (const zr_port_info& info : manager.available_ports())
        lines << port_line(info, utf8);
    return lines;
}

QStringList port_names(const zr_serial_manager& manager)
{
    QStringList names;
    for (const zr_port_info& info : manager.available_ports())
        names << info.name;
    return names;
}
