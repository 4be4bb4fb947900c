#include "port_list.h"

#include "dump_format.h"

QStringList port_list_lines(const zr_serial_manager& manager)
{
    QStringList lines;
    for (const zr_port_info& info : manager.available_ports())
        lines << port_line(info);
    return lines;
}

QStringList port_names(const zr_serial_manager& manager)
{
    QStringList names;
    for (const zr_port_info& info : manager.available_ports())
        names << info.name;
    return names;
}
