// SPDX-License-Identifier: MIT
#include "zr_local_names.h"
#include "zr_usb_sysfs.h"

#include "zr_local_os.h"

#include <QFile>
#include <QSerialPortInfo>

#include <algorithm>

namespace {

// Pads to four lower-case hex digits, so 0x403 reads "0403" and both halves of an id keep a fixed
// width.
QString hex_id(quint16 id)
{
    return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0'));
}

QString usb_text(const zr_line_name& name)
{
    QString text = QStringLiteral("USB id %1:%2").arg(hex_id(name.usb_vendor), hex_id(name.usb_product));
    // A name given without a serial number is described by its ids alone, just as it is matched in
    // resolve_usb().
    if (!name.usb_serial.isEmpty())
        text += QStringLiteral(" serial number \"%1\"").arg(name.usb_serial);
    return text;
}

zr_local_node found(const QString& node)
{
    zr_local_node out;
    out.found = true;
    out.node = node;
    return out;
}

zr_local_node refused(const QString& why, bool may_appear)
{
    zr_local_node out;
    out.refusal = why;
    out.may_appear = may_appear;
    return out;
}

// Yields the real node behind path, or a refusal whose may_appear tells a path that leads nowhere
// yet (true) from one that already leads to the wrong kind of thing (false).
zr_local_node resolve_path(const QString& path)
{
    const zr_local_os::path_target found_there = zr_local_os::look_up_path(path);
    // A link to nothing, or nothing yet: a device may still appear there.
    if (!found_there.exists)
        return refused(QString(), true);
    const QString target = found_there.real_path;
    // The target is added only when it differs from the path as typed: /dev/modem linked to
    // /dev/null is shown as "/dev/modem (/dev/null)". Both strings go in with one arg() call, so a
    // percent sign in a path is not taken for a placeholder.
    const QString shown = target == path ? path : QStringLiteral("%1 (%2)").arg(path, target);
    if (!found_there.char_device)
        return refused(QStringLiteral("%1 is %2, not a terminal").arg(shown, found_there.kind), false);
    if (!zr_is_terminal_device(found_there.device))
        return refused(QStringLiteral("%1 is a character device that is not a terminal").arg(shown), false);
    return found(target);
}

zr_local_node resolve_usb(const zr_line_name& name, const QList<zr_listed_port>& listing)
{
    QStringList matches;
    QString node;
    for (const zr_listed_port& p : listing) {
        // A port without ids still carries zeros in both fields, so has_ids is tested first;
        // otherwise it would match a name asking for 0000:0000.
        if (!p.has_ids || p.vendor_id != name.usb_vendor || p.product_id != name.usb_product)
            continue;
        // Without a serial number in the name, each port with the right ids counts as a match,
        // which is how two adapters of one model become ambiguous below.
        if (!name.usb_serial.isEmpty() && p.serial_number != name.usb_serial)
            continue;
        matches << p.name;
        // Holds the last match only; it is used once matches is known to have exactly one entry.
        node = p.system_location.isEmpty() ? p.name : p.system_location;
    }
    if (matches.isEmpty())
        return refused(QString(), true);
    // Sorted so the message does not depend on the listing's order. may_appear stays true because
    // unplugging one of the adapters can leave a single match.
    if (matches.size() > 1) {
        std::sort(matches.begin(), matches.end());
        return refused(QStringLiteral("%1 ports have %2: %3").arg(matches.size()).arg(usb_text(name),
                                                                          matches.join(QStringLiteral(", "))),
                       true);
    }
    return found(node);
}

} // namespace

QList<zr_listed_port> zr_listed_ports()
{
    QList<zr_listed_port> out;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        zr_listed_port p;
        p.name = info.portName();
        p.system_location = info.systemLocation();
        p.has_ids = info.hasVendorIdentifier() && info.hasProductIdentifier();
        p.vendor_id = info.vendorIdentifier();
        p.product_id = info.productIdentifier();
        p.serial_number = info.serialNumber();
        // Both ids are needed to match a usb name, so a port lacking either is looked up in sysfs.
        // The serial number is then taken from there too, keeping all three values from one
        // source.
        if (!p.has_ids) {
            const zr_usb_facts usb = zr_usb_facts_of(p.name);
            if (usb.found) {
                p.has_ids = true;
                p.vendor_id = usb.vendor_id;
                p.product_id = usb.product_id;
                p.serial_number = usb.serial_number;
            }
        }
        out << p;
    }
    return out;
}

bool zr_needs_resolving(const zr_line_name& name)
{
    return name.kind == zr_line_kind::path || name.kind == zr_line_kind::usb;
}

zr_local_node zr_resolve_local_name(const zr_line_name& name, const QList<zr_listed_port>& listing)
{
    switch (name.kind) {
    case zr_line_kind::local: {
        const bool listed = std::any_of(listing.begin(), listing.end(),
                                        [&](const zr_listed_port& p) { return p.name == name.text; });
        return listed ? found(name.text) : refused(QString(), true);
    }
    case zr_line_kind::path:
        return resolve_path(name.text);
    case zr_line_kind::usb:
        return resolve_usb(name, listing);
    default:
        // No port that appears later can change the kind of the name, hence may_appear is false.
        return refused(QStringLiteral("not a port of this system"), false);
    }
}

bool zr_is_terminal_device(quint64 dev)
{
    QFile drivers(QStringLiteral("/proc/tty/drivers"));
    if (!drivers.open(QIODevice::ReadOnly))
        return true; // cannot tell: the open will
    const unsigned major_number = zr_local_os::device_major(dev);
    const unsigned minor_number = zr_local_os::device_minor(dev);
    // Each line: driver name, node, major, minor or minor range, type.
    for (const QByteArray& line : drivers.readAll().split('\n')) {
        // The columns are padded with spaces; simplified() reduces each run to one so that split()
        // gives one entry per column. A line "serial /dev/ttyS 4 64-95 serial" gives major 4 and
        // minors 64-95, so device 4:64 matches and 4:3 does not.
        const QList<QByteArray> f = line.simplified().split(' ');
        // The size test also drops the empty piece after the last newline and keeps the indexes up
        // to f[4] in range.
        if (f.size() < 5 || f[2].toUInt() != major_number)
            continue;
        // /dev/tty, the console and ptmx are the system's own; a master is the other end.
        if (f[4].startsWith("system") || f[4] == "pty:master")
            continue;
        const QList<QByteArray> range = f[3].split('-');
        const unsigned low = range[0].toUInt();
        const unsigned high = range.size() > 1 ? range[1].toUInt() : low;
        // A miss does not end the search: several drivers can share one major number with
        // different minor ranges.
        if (minor_number >= low && minor_number <= high)
            return true;
    }
    return false;
}
