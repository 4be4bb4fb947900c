// SPDX-License-Identifier: MIT
// Line settings at open: values no line can take are refused and named,
// the line is left free, and rates without a standard constant still open.
#include "health_support.h"
#include "zr_port_fixture.h"

#include <QSerialPort>
#include <QtTest>

#include <memory>

using namespace zr_health;

namespace {

// Opens a port with one setting changed at a time and judges the result by the manager's events,
// its stats and the device end of the line. A refused open must leave both the line and the port
// name usable, which is tested by opening them again. Each row gets its own manager, log and
// device from init, and cleanup takes them down in a fixed order.
const QString port = QStringLiteral("ttyUSB0");

constexpr int open_timeout_ms = 20000;

} // namespace

class test_line_settings : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void refused_setting_is_named_data();
    void refused_setting_is_named();
    void custom_baud_rate_opens_data();
    void custom_baud_rate_opens();

private:
    // Borrowed from the singleton, which cleanup ends, so it is not deleted through this pointer.
    zr_serial_manager* m_manager = nullptr;
    std::unique_ptr<event_log> m_log;
    std::unique_ptr<vport::device> m_dev;
};

void test_line_settings::init()
{
    VPORT_REQUIRE();
    m_manager = zr_singleton<zr_serial_manager>::instance();
    m_log.reset(new event_log(m_manager));
    m_dev = vport::plug(port);
    QVERIFY(m_dev);
}

void test_line_settings::cleanup()
{
    // The log was built on the manager, so it goes first, while the manager still exists. The
    // device goes last, so the manager does not see an unplug while it shuts down.
    m_log.reset();
    zr_singleton<zr_serial_manager>::uninstance();
    m_manager = nullptr;
    m_dev.reset();
}

void test_line_settings::refused_setting_is_named_data()
{
    // The text has two uses: it picks the field to change, and it must appear in the reported
    // reason.
    QTest::addColumn<QString>("setting");
    QTest::addColumn<int>("value");
    QTest::newRow("parity 7") << "parity" << 7;
    QTest::newRow("parity -1") << "parity" << -1;
    QTest::newRow("data bits 4") << "data bits" << 4;
    QTest::newRow("data bits 9") << "data bits" << 9;
    QTest::newRow("1.5 stop bits") << "stop bits" << int(QSerialPort::OneAndHalfStop);
    QTest::newRow("stop bits 0") << "stop bits" << 0;
    QTest::newRow("stop bits 5") << "stop bits" << 5;
    QTest::newRow("baud rate 0") << "baud rate" << 0;
    QTest::newRow("baud rate -9600") << "baud rate" << -9600;
}

void test_line_settings::refused_setting_is_named()
{
    QFETCH(QString, setting);
    QFETCH(int, value);
    // The other fields keep the values of the good open at the end, so the refusal can come only
    // from the one changed.
    tagSerialParam param = zr_test::make_param(port);
    if (setting == "parity")
        param.parity = value;
    else if (setting == "data bits")
        param.data_bits = value;
    else if (setting == "stop bits")
        param.stop_bits = value;
    else
        param.baud_rate = value;

    // Returns 0 even for a setting that will be refused; the failure follows as "state 2" and then
    // "error".
    QCOMPARE(m_manager->open(param), 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_log->trace(port, {"state", "error"}), (QStringList{"state 2", "error"}),
                              open_timeout_ms);
    // value(0) gives an empty string when there is no reason, so the next check fails instead of
    // reading out of range.
    const QString reason = m_log->reasons(port, "error").value(0);
    QVERIFY2(reason.contains(setting, Qt::CaseInsensitive), qPrintable(reason));
    QCOMPARE(m_manager->stats(port).last_error, reason);
    QVERIFY(m_log->all_on_manager_thread());

    // Nothing holds the line: another opener gets it, and so does a good open.
    {
        // Lives only in this block: its destructor closes the port, leaving the line free for the
        // manager's open below.
        QSerialPort other(port);
        QVERIFY2(other.open(QIODevice::ReadWrite), qPrintable(other.errorString()));
    }
    // The name is closed even though its open failed, and the same name is then opened with good
    // settings.
    QCOMPARE(m_manager->close(port), 0);
    QCOMPARE(zr_test::open_failure(m_manager, zr_test::make_param(port), nullptr, open_timeout_ms), QString());
    // Exactly one success in the whole test, so the refused open never reported itself as open.
    QCOMPARE(m_log->count(port, "state 0"), 1);
}

void test_line_settings::custom_baud_rate_opens_data()
{
    QTest::addColumn<int>("baud_rate");
    QTest::newRow("12345") << 12345;
    QTest::newRow("250000") << 250000;
    QTest::newRow("115200, a standard rate") << 115200;
}

void test_line_settings::custom_baud_rate_opens()
{
    QFETCH(int, baud_rate);
    tagSerialParam param = zr_test::make_param(port);
    param.baud_rate = baud_rate;
    QCOMPARE(zr_test::open_failure(m_manager, param, nullptr, open_timeout_ms), QString());
    QCOMPARE(m_log->trace(port, {"state", "error"}), QStringList{"state 0"});
    // Read from the device end and compared exactly, so a rate quietly replaced by a nearby
    // standard one, such as 9600 for 12345, would fail.
    QCOMPARE(line_view(*m_dev).output_speed(), qint64(baud_rate));
}

VPORT_TEST_MAIN(test_line_settings)
#include "test_line_settings.moc"
