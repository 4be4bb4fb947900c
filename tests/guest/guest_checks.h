// SPDX-License-Identifier: MIT
// Checks the guest tests share, made with Qt Test's macros: include it in a
// test's own file, after <QtTest>.
#ifndef ZR_GUEST_CHECKS_H
#define ZR_GUEST_CHECKS_H

#include "guest_support.h"

#include <QtTest>

namespace zr_guest {

// Data both ways between the library's port and the device end.
inline void check_flow(zr_serial_manager* manager, const QString& name, port_log& log, tty_end& device,
                       const QByteArray& tag)
{
    const qsizetype before = log.bytes.size();
    QVERIFY(device.write(tag));
    QVERIFY2(wait_until([&] { return log.bytes.size() >= before + tag.size(); }),
             qPrintable(QStringLiteral("%1 received %2 of %3 bytes").arg(name).arg(log.bytes.size() - before).arg(tag.size())));
    QCOMPARE(log.bytes.mid(before), tag);
    device.drain();
    QVERIFY(manager->on_data_send(name, QSharedPointer<QByteArray>::create(tag + "-back")));
    QCOMPARE(device.read_exact(tag.size() + 5, wait_ms), tag + "-back");
}

} // namespace zr_guest

#endif // ZR_GUEST_CHECKS_H
