// SPDX-License-Identifier: MIT
// The USB device behind a terminal as the kernel describes it in sysfs.
// Qt takes USB ids and serial numbers from udev's database, which a system
// without udevd running (a container, a minimal or early-boot system) does
// not have: there a real adapter is listed without them, and usb: names
// could not find it. The kernel's own attributes are always there.
//
// Thread contract: reads files only; any thread.
#ifndef ZR_USB_SYSFS_H
#define ZR_USB_SYSFS_H

#include <QString>

struct zr_usb_facts
{
    bool found = false;
    quint16 vendor_id = 0;
    quint16 product_id = 0;
    QString serial_number; // empty when the device reports none
    QString product;       // the device's own product string
    QString manufacturer;
};

// port_name as listed ("ttyUSB0"); sysfs is where sysfs is mounted.
zr_usb_facts zr_usb_facts_of(const QString& port_name, const QString& sysfs = QStringLiteral("/sys"));

#endif // ZR_USB_SYSFS_H
