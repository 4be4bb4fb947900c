// SPDX-License-Identifier: MIT
#include "port_list.h"

#include "dump_format.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

namespace {

// The links udev makes for a node (/dev/serial/by-id/..., by-path/...), by
// the node they lead to.
QHash<QString, QStringList> links_by_node()
{
    QHash<QString, QStringList> links;
    for (const char* dir : {"/dev/serial/by-id", "/dev/serial/by-path"}) {
        // Device nodes count as system files in QDir, so QDir::System is what lets links to them
        // into the listing. A directory that does not exist gives an empty list, so a machine with
        // no such links needs no special case.
        const QFileInfoList entries = QDir(QString::fromLatin1(dir)).entryInfoList(QDir::System | QDir::Files, QDir::Name);
        for (const QFileInfo& entry : entries)
            if (entry.isSymLink())
                links[entry.canonicalFilePath()] << entry.absoluteFilePath();
    }
    return links;
}

QString usb_name(const zr_port_info& info, bool with_serial)
{
    // Both ids are padded to four hex digits: vendor 0x403 and product 0x6001 give usb:0403:6001.
    QString name = QStringLiteral("usb:%1:%2")
                       .arg(info.vendor_id, 4, 16, QLatin1Char('0'))
                       .arg(info.product_id, 4, 16, QLatin1Char('0'));
    return with_serial ? name + QLatin1Char(':') + info.serial_number : name;
}

} // namespace

QStringList port_list_lines(const zr_serial_manager& manager, bool utf8)
{
    const QList<zr_port_info> ports = manager.available_ports();
    const QHash<QString, QStringList> links = links_by_node();
    // The ids are counted over the whole list before any line is written, since a later port can
    // make an earlier one's short name ambiguous. Two adapters with equal ids count 2, and neither
    // gets the short name.
    QHash<QString, int> same_ids; // usb:VID:PID opens a port only while one has those ids
    for (const zr_port_info& info : ports)
        if (info.has_ids)
            ++same_ids[usb_name(info, false)];
    QStringList lines;
    for (const zr_port_info& info : ports) {
        lines << port_line(info, utf8);
        QStringList also;
        if (info.has_ids) {
            if (same_ids.value(usb_name(info, false)) == 1)
                also << usb_name(info, false);
            if (!info.serial_number.isEmpty())
                also << usb_name(info, true);
        }
        // Links are keyed by canonical path, so the port's location is resolved the same way
        // before the lookup. A node without links adds nothing.
        also << links.value(QFileInfo(info.system_location).canonicalFilePath());
        if (!also.isEmpty())
            lines << QStringLiteral("            also opens as: ") + shown_text(also.join(QStringLiteral(", ")), utf8);
    }
    return lines;
}

QStringList port_names(const zr_serial_manager& manager)
{
    QStringList names;
    for (const zr_port_info& info : manager.available_ports())
        names << info.name;
    return names;
}
