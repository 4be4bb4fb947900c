// SPDX-License-Identifier: MIT
// An FTDI adapter with udev running in the guest rig:
//   run-in-guest --udev --adapters 1 --uarts 1 --link usb0:uart1
// udev makes the /dev/serial/by-id link; a port opened by that path is
// the adapter, and the list has its ids from udev's database.
#include "guest_support.h"
#include "zr_test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

using namespace zr_guest;

class test_guest_udev : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { GUEST_REQUIRE(); }
    void cleanupTestCase() { zr_serial_manager::uninstance(); }

    void open_by_id_link()
    {
        zr_serial_manager* m = zr_serial_manager::instance();
        const QString serial = vport::guest::ports().value(0).serial;
        const QString link = QStringLiteral("/dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_%1-if00-port0").arg(serial);
        QVERIFY2(wait_until([&] { return QFileInfo::exists(link); }),
                 qPrintable(QDir(QStringLiteral("/dev/serial/by-id")).entryList().join(QLatin1Char(' '))));
        QCOMPARE(QFileInfo(link).canonicalFilePath(), vport::guest::node(QStringLiteral("usb0")));
        for (const zr_port_info& info : m->available_ports())
            if (info.system_location == vport::guest::node(QStringLiteral("usb0"))) {
                QVERIFY(info.has_ids);
                QCOMPARE(info.serial_number, serial);
            }

        port_log log(m, link);
        tty_end device(QStringLiteral("/dev/ttyS1"));
        QVERIFY2(device.ok(), qPrintable(device.error()));
        device.drain();
        tagSerialParam p = zr_test::make_param(link);
        QCOMPARE(m->open(p), 0);
        QVERIFY(wait_until([&] { return log.states.contains(int(SerialNoError)); }));
        QVERIFY(device.write("by its link"));
        QVERIFY(wait_until([&] { return log.bytes.size() >= 11; }));
        QCOMPARE(log.bytes, QByteArray("by its link"));
        QVERIFY(m->on_data_send(link, QSharedPointer<QByteArray>::create("back")));
        QCOMPARE(device.read_exact(4, wait_ms), QByteArray("back"));
    }
};

QTEST_GUILESS_MAIN(test_guest_udev)
#include "test_guest_udev.moc"
