// SPDX-License-Identifier: MIT
// Port events beside the state codes: a device that goes away, comes back,
// a port that fails to open, and ports that appear and disappear.
#include "health_support.h"
#include "zr_port_fixture.h"

#include <QFile>
#include <QSerialPort>
#include <QtTest>

#include <algorithm>
#include <memory>

using namespace zr_health;

namespace {

// Drives the serial manager through a virtual serial device and compares the port events it logs,
// by order and number, with its own statistics. Where a test needs an open port, start() plugs the
// device, opens the port and leaves "state 0" as the base of the expected sequence; unplugging or
// plugging then produces the events. exchange() shows that a reopened port carries data both ways.
// A failed check inside either helper returns only from the helper, so callers test
// currentTestFailed() before going on. Qt Test runs init() and cleanup() around each data row, so
// a row must not rely on an earlier one.
const QString port = QStringLiteral("ttyUSB0");

constexpr int open_timeout_ms = 20000;
// The reconnect timer's period is 5 s; a busy machine may take longer.
constexpr int event_timeout_ms = 15000;
constexpr int data_timeout_ms = 20000;

// Plugging and unplugging also log "added" and "removed" under the same name; filtering by these
// kinds keeps them out of the compared sequences.
const QStringList health_kinds{QStringLiteral("state"), QStringLiteral("lost"), QStringLiteral("restored")};

} // namespace

class test_port_events : public QObject, private health_fixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void lost_once_per_loss_data();
    void lost_once_per_loss();
    void restored_once_per_reconnect_data();
    void restored_once_per_reconnect();
    void stays_closed_without_reconnect();
    void error_follows_failed_open();
    void hot_plug_is_reported_data();
    void hot_plug_is_reported();

private:
    void start(int raw_mode, bool reconnect);
    void exchange(int raw_mode, int round);
};

void test_port_events::init()
{
    VPORT_REQUIRE();
    QVERIFY(set_up());
    QVERIFY(m_manager->events());
}

void test_port_events::cleanup()
{
    tear_down();
}

void test_port_events::start(int raw_mode, bool reconnect)
{
    m_dev = vport::plug(port);
    QVERIFY(m_dev);
    // Set before the open, so the choice is in force by the time the port can first be lost.
    m_manager->set_auto_reconnect(port, reconnect);
    // An empty text means the open succeeded; otherwise the failed compare prints the reason.
    QCOMPARE(zr_test::open_failure(m_manager, zr_test::make_param(port, raw_mode), nullptr, open_timeout_ms),
             QString());
    QCOMPARE(m_log->trace(port, {"state"}), QStringList{"state 0"});
}

// The round number goes into the payload, so data left over from an earlier round cannot pass for
// this one: round 2 expects "to device 2" and "to host 2".
void test_port_events::exchange(int raw_mode, int round)
{
    if (raw_mode) {
        const QByteArray out = "to device " + QByteArray::number(round);
        const QByteArray in = "to host " + QByteArray::number(round);
        QVERIFY(m_manager->on_data_send(port, block(out)));
        QCOMPARE(m_dev->read_exact(out.size(), data_timeout_ms), out);
        // Cleared before the device writes; clearing afterwards could wipe an answer that had
        // already arrived.
        m_sink->clear();
        QVERIFY(m_dev->write(in));
        QTRY_COMPARE_WITH_TIMEOUT(m_sink->bytes(), in, data_timeout_ms);
    } else {
        QVERIFY(m_manager->on_data_send(port, frame_record(0x11, quint16(round))));
        // The compare needs frame_bytes() to give exactly the 24 bytes read here.
        QCOMPARE(m_dev->read_exact(24, data_timeout_ms), frame_bytes(0x11, quint16(round)));
        m_sink->clear();
        QVERIFY(m_dev->write(frame_bytes(0x22, quint16(round))));
        // The wait for one frame also guards the next line, where first() needs a list that is not
        // empty.
        QTRY_COMPARE_WITH_TIMEOUT(m_sink->frames().size(), 1, data_timeout_ms);
        QCOMPARE(zr_test::heads_of(m_sink->frames()).first(), qMakePair(quint8(0x22), quint16(round)));
    }
}

void test_port_events::lost_once_per_loss_data()
{
    QTest::addColumn<int>("raw_mode");
    QTest::addColumn<bool>("reconnect");
    QTest::addColumn<bool>("node_stays");
    // Two modes, two reconnect settings and two kinds of loss give 2 x 2 x 2 = 8 rows.
    for (int raw_mode : {1, 0}) {
        for (bool reconnect : {false, true}) {
            for (bool node_stays : {false, true}) {
                QTest::addRow("%s, reconnect %s, %s", raw_mode ? "raw" : "frame", reconnect ? "on" : "off",
                              node_stays ? "hang-up with node left" : "unplug")
                    << raw_mode << reconnect << node_stays;
            }
        }
    }
}

void test_port_events::lost_once_per_loss()
{
    QFETCH(int, raw_mode);
    QFETCH(bool, reconnect);
    QFETCH(bool, node_stays);
    start(raw_mode, reconnect);
    if (QTest::currentTestFailed())
        return;

    if (node_stays) {
        QVERIFY(hang_up_keeping_node(*m_dev));
        // Without the node still in place, this row would only repeat the unplug case.
        QVERIFY(QFile::exists(m_dev->path()));
    } else {
        m_dev->unplug();
    }
    // Passes as soon as the count reaches 1, so it cannot rule out a duplicate; the later wait and
    // trace do that.
    QTRY_COMPARE_WITH_TIMEOUT(m_log->count(port, "lost"), 1, event_timeout_ms);
    const QString reason = m_log->reasons(port, "lost").value(0);
    QVERIFY2(!reason.isEmpty(), "port_lost without a reason");
    // What happened, not the call that failed after it. An unplugged node
    // may already be gone when the reason is made, or not yet.
    const bool said_what_happened = reason.contains(QLatin1String("hung up"))
        || (!node_stays && reason.contains(QLatin1String("removed")));
    QVERIFY2(said_what_happened, qPrintable(reason));

    QTest::qWait(1500); // a second report would come right behind
    // With reconnect on, this also requires that no "restored" came during the wait, even where
    // the node still exists.
    QCOMPARE(m_log->trace(port, health_kinds), (QStringList{"state 0", "lost"}));
    QVERIFY(m_log->all_on_manager_thread());

    const zr_port_stats stats = m_manager->stats(port);
    QVERIFY2(!stats.open && stats.losses == 1 && stats.reopens == 0, qPrintable(describe(stats)));
}

void test_port_events::restored_once_per_reconnect_data()
{
    QTest::addColumn<int>("raw_mode");
    QTest::addColumn<int>("cycles");
    QTest::newRow("raw, once") << 1 << 1;
    QTest::newRow("raw, twice") << 1 << 2;
    QTest::newRow("frame, once") << 0 << 1;
    QTest::newRow("frame, twice") << 0 << 2;
}

void test_port_events::restored_once_per_reconnect()
{
    QFETCH(int, raw_mode);
    QFETCH(int, cycles);
    start(raw_mode, true);
    if (QTest::currentTestFailed())
        return;

    QStringList expected{"state 0"};
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        m_dev->unplug();
        // Counts add up within a row, so cycle 2 waits for the second loss. Plugging in only after
        // this wait keeps the loss and the return apart.
        QTRY_COMPARE_WITH_TIMEOUT(m_log->count(port, "lost"), cycle, event_timeout_ms);
        m_dev = vport::plug(port);
        QVERIFY(m_dev);
        // The port watch reopens at once; the 5 s timer is the fallback.
        QTRY_COMPARE_WITH_TIMEOUT(m_log->count(port, "restored"), cycle, event_timeout_ms);
        exchange(raw_mode, cycle);
        if (QTest::currentTestFailed())
            return;
        expected << "lost" << "restored";
    }
    // Two cycles give state 0, lost, restored, lost, restored: a reconnect must not log a second
    // "state 0".
    QCOMPARE(m_log->trace(port, health_kinds), expected);
    QVERIFY(m_log->all_on_manager_thread());

    const zr_port_stats stats = m_manager->stats(port);
    QVERIFY2(stats.open && stats.losses == quint32(cycles) && stats.reopens == quint32(cycles),
             qPrintable(describe(stats)));
}

void test_port_events::stays_closed_without_reconnect()
{
    start(1, false);
    if (QTest::currentTestFailed())
        return;
    m_dev->unplug();
    QTRY_COMPARE_WITH_TIMEOUT(m_log->count(port, "lost"), 1, event_timeout_ms);
    m_dev = vport::plug(port);
    QVERIFY(m_dev);

    QTest::qWait(6500); // past a reconnect period: nothing may reopen the port
    QCOMPARE(m_log->trace(port, health_kinds), (QStringList{"state 0", "lost"}));
    QVERIFY(!m_manager->stats(port).open);
    // The port is closed but still registered, so the send is accepted; true does not mean
    // delivered, as the empty read from the new device shows.
    QVERIFY(m_manager->on_data_send(port, block("nobody listens")));
    QCOMPARE(m_dev->read(500), QByteArray());
}

void test_port_events::error_follows_failed_open()
{
    m_dev = vport::plug(port);
    QVERIFY(m_dev);
    // QSerialPort opens a port for exclusive use, so while this object lives the manager finds the
    // port taken.
    QSerialPort holder(port);
    QVERIFY(holder.open(QIODevice::ReadWrite));

    tagSerialParam param = zr_test::make_param(port);
    // Returns 0 although the port cannot be opened: the failure arrives later, as "state 2"
    // followed by "error".
    QCOMPARE(m_manager->open(param), 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_log->trace(port, {"state", "error"}), (QStringList{"state 2", "error"}),
                              open_timeout_ms);
    const QString reason = m_log->reasons(port, "error").value(0);
    QVERIFY2(!reason.isEmpty(), "port_error without a reason");
    QVERIFY(m_log->all_on_manager_thread());

    const zr_port_stats stats = m_manager->stats(port);
    QVERIFY2(!stats.open, qPrintable(describe(stats)));
    QCOMPARE(stats.last_error, reason);
}

void test_port_events::hot_plug_is_reported_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::newRow("one") << QStringList{"ttyACM0"};
    // Plugged out of order, and 10 before 2 as strings go.
    QTest::newRow("three") << QStringList{"ttyUSB2", "ttyACM3", "ttyUSB10"};
}

void test_port_events::hot_plug_is_reported()
{
    QFETCH(QStringList, names);
    // Keeps the devices alive until they are unplugged below.
    std::vector<std::unique_ptr<vport::device>> devices;
    for (const QString& name : names) {
        devices.push_back(vport::plug(name));
        QVERIFY(devices.back());
    }
    // No kinds are given, so the whole trace is compared: a port that is merely plugged in must
    // log "added" once and nothing else.
    for (const QString& name : names)
        QTRY_COMPARE_WITH_TIMEOUT(m_log->trace(name), QStringList{"added"}, event_timeout_ms);

    const QList<zr_port_info> listed = m_manager->available_ports();
    QStringList listed_names;
    for (const zr_port_info& info : listed) {
        listed_names << info.name;
        QCOMPARE(info.system_location, QStringLiteral("/dev/") + info.name);
    }
    // For the three-port row the order is ttyACM3, ttyUSB10, ttyUSB2, since '1' sorts before '2'.
    QVERIFY2(std::is_sorted(listed_names.begin(), listed_names.end()), qPrintable(listed_names.join(' ')));
    for (const QString& name : names)
        QCOMPARE(listed_names.count(name), 1);

    for (auto& device : devices)
        device->unplug();
    for (const QString& name : names)
        QTRY_COMPARE_WITH_TIMEOUT(m_log->trace(name), (QStringList{"added", "removed"}), event_timeout_ms);
    // Read only after each "removed" has been logged, so the list must no longer hold these names;
    // other ports may remain.
    for (const zr_port_info& info : m_manager->available_ports())
        QVERIFY2(!names.contains(info.name), qPrintable(info.name));
    QVERIFY(m_log->all_on_manager_thread());
}

VPORT_TEST_MAIN(test_port_events)
#include "test_port_events.moc"
