// SPDX-License-Identifier: MIT
#include "zr_usb_sysfs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// A missing or unreadable attribute reads as empty, which the caller uses to tell whether a
// directory is the USB device. Trimming removes the newline that sysfs puts at the end.
QString attribute(const QString& dir, const char* name)
{
    QFile f(dir + QLatin1Char('/') + QLatin1String(name));
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll()).trimmed();
}

} // namespace

zr_usb_facts zr_usb_facts_of(const QString& port_name, const QString& sysfs)
{
    zr_usb_facts facts;
    // A slash would lead the path built below away from the port's own entry in class/tty.
    if (port_name.isEmpty() || port_name.contains(QLatin1Char('/')))
        return facts;
    // Empty when the entry does not exist, as for a terminal with no device behind it; the loop
    // then never runs and found stays false.
    QString dir = QFileInfo(sysfs + QStringLiteral("/class/tty/") + port_name + QStringLiteral("/device")).canonicalFilePath();
    // ttyUSB: device is the port under the interface; ttyACM: the interface.
    // The USB device with the ids is a level or two up.
    for (int up = 0; up < 4 && !dir.isEmpty(); ++up, dir = QFileInfo(dir).path()) {
        const QString vid = attribute(dir, "idVendor");
        if (vid.isEmpty())
            continue;
        bool vid_ok = false, pid_ok = false;
        facts.vendor_id = quint16(vid.toUInt(&vid_ok, 16));
        facts.product_id = quint16(attribute(dir, "idProduct").toUInt(&pid_ok, 16));
        // A fresh value is returned because facts may already hold one of the two ids.
        if (!vid_ok || !pid_ok)
            return zr_usb_facts();
        facts.found = true;
        facts.serial_number = attribute(dir, "serial");
        facts.product = attribute(dir, "product");
        facts.manufacturer = attribute(dir, "manufacturer");
        return facts;
    }
    return facts;
}
