// SPDX-License-Identifier: MIT
#include "zr_local_names.h"
#include "zr_usb_sysfs.h"

#include <QFile>
#include <QSerialPortInfo>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

QString hex_id(quint16 id)
{
    return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0'));
}

QString usb_text(const zr_line_name& name)
{
    QString text = QStringLiteral("USB id %1:%2").arg(hex_id(name.usb_vendor), hex_id(name.usb_product));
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

QString kind_of_file(mode_t mode)
{
    if (S_ISREG(mode))
        return QStringLiteral("a regular file");
    if (S_ISDIR(mode))
        return QStringLiteral("a directory");
    if (S_ISBLK(mode))
        return QStringLiteral("a block device");
    if (S_ISFIFO(mode))
        return QStringLiteral("a pipe");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a terminal");
}

zr_local_node resolve_path(const QString& path)
{
    const QByteArray given = QFile::encodeName(path);
    char real[PATH_MAX];
    if (!::realpath(given.constData(), real)) {
        // A link to nothing, or nothing yet: a device may still appear there.
        return refused(QString(), true);
    }
    struct stat st;
    if (::stat(real, &st) != 0)
        return refused(QString(), true);
    const QString target = QFile::decodeName(real);
    const QString shown = target == path ? path : QStringLiteral("%1 (%2)").arg(path, target);
    if (!S_ISCHR(st.st_mode))
        return refused(QStringLiteral("%1 is %2, not a terminal").arg(shown, kind_of_file(st.st_mode)), false);
    if (!zr_is_terminal_device(quint64(st.st_rdev)))
        return refused(QStringLiteral("%1 is a character device that is not a terminal").arg(shown), false);
    return found(target);
}

zr_local_node resolve_usb(const zr_line_name& name, const QList<zr_listed_port>& listing)
{
    QStringList matches;
    QString node;
    for (const zr_listed_port& p : listing) {
        if (!p.has_ids || p.vendor_id != name.usb_vendor || p.product_id != name.usb_product)
            continue;
        if (!name.usb_serial.isEmpty() && p.serial_number != name.usb_serial)
            continue;
        matches << p.name;
        node = p.system_location.isEmpty() ? p.name : p.system_location;
    }
    if (matches.isEmpty())
        return refused(QString(), true);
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
        return refused(QStringLiteral("not a port of this system"), false);
    }
}

bool zr_is_terminal_device(quint64 dev)
{
    QFile drivers(QStringLiteral("/proc/tty/drivers"));
    if (!drivers.open(QIODevice::ReadOnly))
        return true; // cannot tell: the open will
    const unsigned major_number = major(dev);
    const unsigned minor_number = minor(dev);
    // Each line: driver name, node, major, minor or minor range, type.
    for (const QByteArray& line : drivers.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() < 5 || f[2].toUInt() != major_number)
            continue;
        // /dev/tty, the console and ptmx are the system's own; a master is the other end.
        if (f[4].startsWith("system") || f[4] == "pty:master")
            continue;
        const QList<QByteArray> range = f[3].split('-');
        const unsigned low = range[0].toUInt();
        const unsigned high = range.size() > 1 ? range[1].toUInt() : low;
        if (minor_number >= low && minor_number <= high)
            return true;
    }
    return false;
}
