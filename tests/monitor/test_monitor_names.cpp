// SPDX-License-Identifier: MIT
// zrserial-monitor takes every name the library opens (paths, links, the
// system's by-id links, usb: ids), lists them, and gives a hint that fits
// the kind of name when the open fails. The ports are described as the
// system's device database would, so that they carry USB ids.
#include "monitor_process.h"
#include "vport_rig.h"

#include <QSerialPort>
#include <QTcpServer>
#include <QtTest>

namespace {

constexpr int wait_ms = 20000;

const vport::usb_identity widget{0x0403, 0x6001, QStringLiteral("A1B2")};
const QString by_id_link = QStringLiteral("/dev/serial/by-id/usb-ACME_Widget_A1B2-if00-port0");

} // namespace

class test_monitor_names : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void opens_every_kind_of_name_data();
    void opens_every_kind_of_name();
    void list_shows_the_other_names();
    void open_failure_hint_fits_the_name();
};

void test_monitor_names::initTestCase()
{
    VPORT_REQUIRE();
    QString why;
    QVERIFY2(vport::describe_ports(&why), qPrintable(why));
}

void test_monitor_names::opens_every_kind_of_name_data()
{
    QTest::addColumn<QString>("name"); // %1: the port's /dev/pts/N
    QTest::addColumn<QString>("link"); // made to the port first, if given
    QTest::newRow("pseudo-terminal path") << "%1" << "";
    QTest::newRow("device path") << "/dev/ttyUSB0" << "";
    QTest::newRow("link to the terminal") << "/dev/ttyLINK" << "%1";
    QTest::newRow("by-id link") << by_id_link << "../../ttyUSB0";
    QTest::newRow("usb ids") << "usb:0403:6001" << "";
    QTest::newRow("usb ids and serial") << "usb:0403:6001:A1B2" << "";
}

void test_monitor_names::opens_every_kind_of_name()
{
    QFETCH(QString, name);
    QFETCH(QString, link);
    VPORT_REQUIRE();
    QString why;
    auto device = vport::plug_usb(QStringLiteral("ttyUSB0"), widget, &why);
    QVERIFY2(device, qPrintable(why));
    name.replace(QLatin1String("%1"), device->terminal_path());
    link.replace(QLatin1String("%1"), device->terminal_path());
    if (!link.isEmpty())
        QVERIFY2(vport::make_link(name, link, &why), qPrintable(why));

    monitor_process monitor({name, "115200"});
    const QByteArray shown = name.toUtf8();
    QVERIFY2(monitor.wait_for_output(shown + " state SerialNoError (0)"), monitor.both());
    QVERIFY(device->write("ping"));
    QVERIFY2(monitor.wait_for_output("|ping|"), monitor.both());
    monitor.type_raw("pong");
    QCOMPARE(device->read_exact(4, wait_ms), QByteArray("pong"));
    monitor.terminate();
    QCOMPARE(monitor.finish(), 0);
    if (!link.isEmpty())
        vport::remove_link(name);
}

void test_monitor_names::list_shows_the_other_names()
{
    VPORT_REQUIRE();
    QString why;
    auto first = vport::plug_usb(QStringLiteral("ttyUSB0"), widget, &why);
    QVERIFY2(first, qPrintable(why));
    // Two adapters alike but for the serial: usb:VID:PID opens neither.
    auto second = vport::plug_usb(QStringLiteral("ttyUSB1"), {0x1a86, 0x7523, QStringLiteral("X")});
    auto third = vport::plug_usb(QStringLiteral("ttyUSB2"), {0x1a86, 0x7523, QStringLiteral("Y")});
    QVERIFY(second && third);
    QVERIFY2(vport::make_link(by_id_link, QStringLiteral("../../ttyUSB0"), &why), qPrintable(why));

    monitor_process monitor({"--list"});
    QCOMPARE(monitor.finish(), 0);
    const QByteArray out = monitor.out();
    QVERIFY2(out.contains("also opens as: usb:0403:6001, usb:0403:6001:A1B2, " + by_id_link.toUtf8() + "\n"),
             monitor.both());
    QVERIFY2(out.contains("also opens as: usb:1a86:7523:X\n"), monitor.both());
    QVERIFY2(out.contains("also opens as: usb:1a86:7523:Y\n"), monitor.both());
    QVERIFY2(!out.contains("usb:1a86:7523,"), monitor.both());
    vport::remove_link(by_id_link);
}

// Lock files and device rights are about this machine's terminals only.
void test_monitor_names::open_failure_hint_fits_the_name()
{
    VPORT_REQUIRE();
    // A loopback port that was free a moment ago, so nothing listens on it.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const QString url = QStringLiteral("tcp://127.0.0.1:%1").arg(probe.serverPort());
    probe.close();
    monitor_process network({url});
    QCOMPARE(network.finish(), 4);
    QVERIFY2(network.err().contains("the server refused or did not answer"), network.both());
    QVERIFY2(!network.err().contains("lock"), network.both());

    auto device = vport::plug_usb(QStringLiteral("ttyUSB0"), widget);
    QVERIFY(device);
    QString why;
    QVERIFY2(vport::make_link(by_id_link, QStringLiteral("../../ttyUSB0"), &why), qPrintable(why));
    // Another program holds the port, and its lock file.
    QSerialPort holder(QStringLiteral("ttyUSB0"));
    QVERIFY2(holder.open(QIODevice::ReadWrite), qPrintable(holder.errorString()));
    monitor_process local({by_id_link});
    QCOMPARE(local.finish(), 4);
    // The lock file is named after the node the link leads to.
    QVERIFY2(local.err().contains("a stale lock file LCK..ttyUSB0 in /run/lock"), local.both());
    vport::remove_link(by_id_link);
}

VPORT_TEST_MAIN(test_monitor_names)
#include "test_monitor_names.moc"
