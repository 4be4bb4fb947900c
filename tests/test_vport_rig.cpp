// SPDX-License-Identifier: MIT
// The rig itself: its ports are listed by Qt, open, carry bytes both ways
// and vanish when unplugged.
#include "vport_rig.h"

#include <QCoreApplication>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QtTest>

namespace {
// The port list is read afresh on each call, so a test can compare the answers before plugging,
// while plugged and after unplugging.
bool listed(const QString& name)
{
    const auto ports = QSerialPortInfo::availablePorts();
    return std::any_of(ports.begin(), ports.end(),
                       [&](const QSerialPortInfo& info) { return info.portName() == name; });
}
} // namespace

class test_vport_rig : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs init() before each test function, so a skip or failure here keeps that
    // function's body from running.
    void init() { VPORT_REQUIRE(); }

    void listed_while_plugged()
    {
        QVERIFY(!listed(QStringLiteral("ttyUSB0")));
        auto dev = vport::plug(QStringLiteral("ttyUSB0"));
        QVERIFY(dev);
        QVERIFY(listed(QStringLiteral("ttyUSB0")));
        dev->unplug();
        QVERIFY(!listed(QStringLiteral("ttyUSB0")));
    }

    void names_are_unique()
    {
        auto dev = vport::plug(QStringLiteral("ttyACM3"));
        QVERIFY(dev);
        QString error;
        // The first port still holds the name, so the exclusive create of the node fails and error
        // is filled.
        QVERIFY(!vport::plug(QStringLiteral("ttyACM3"), &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!vport::plug(QStringLiteral("../ttyS0"), &error));
    }

    void bytes_flow_both_ways()
    {
        auto dev = vport::plug(QStringLiteral("ttyS7"));
        QVERIFY(dev);
        QSerialPort port(QStringLiteral("ttyS7"));
        QVERIFY2(port.open(QIODevice::ReadWrite), qPrintable(port.errorString()));

        // All 256 values are sent, so a line that edits or translates bytes fails the comparison,
        // for example by turning 10 into 13 10.
        QByteArray all(256, Qt::Uninitialized);
        for (int i = 0; i < all.size(); ++i)
            all[i] = char(i);
        QVERIFY(dev->write(all));
        QByteArray got;
        // Each retry appends what has arrived since the last one, and the event loop runs between
        // tries so QSerialPort can fetch more.
        QTRY_VERIFY_WITH_TIMEOUT((got += port.readAll()).size() >= all.size(), 10000);
        QCOMPARE(got, all);

        port.write(all);
        QVERIFY(port.waitForBytesWritten(10000));
        QCOMPARE(dev->read_exact(all.size(), 10000), all);
    }

    void unplug_hangs_up_the_line()
    {
        auto dev = vport::plug(QStringLiteral("ttyUSB1"));
        QVERIFY(dev);
        QSerialPort port(QStringLiteral("ttyUSB1"));
        QVERIFY(port.open(QIODevice::ReadWrite));
        dev->unplug();
        QVERIFY(!dev->write("x"));
        // The host learns of the hang-up through its event loop, so the error is polled for rather
        // than checked at once.
        QTRY_VERIFY_WITH_TIMEOUT(port.error() != QSerialPort::NoError, 10000);
    }
};

VPORT_TEST_MAIN(test_vport_rig)
#include "test_vport_rig.moc"
