// SPDX-License-Identifier: MIT
// Line control by name: flow control, modem lines, breaks and the send
// limit, set before or after open and kept across reopens.
#include "health_support.h"
#include "zr_port_fixture.h"

#include <QtEndian>
#include <QtTest>

#include <memory>

using namespace zr_health;

namespace {

// Each test sets something on the manager by port name, then looks at two sides: the far end held
// in m_dev, and the events and counters the manager gives back. The helpers open_port, replug and
// exchange carry the steps most tests share, and they work by comparing event counts taken before
// and after an action, since the log keeps growing within a test. Settings are tried at several
// moments around an open, so a value that is stored but not applied again shows up. The send limit
// tests hold back all reading, let the queue overflow, then drain the line and account for each
// payload as either arrived or dropped.
const QString port = QStringLiteral("ttyUSB0");

constexpr int open_timeout_ms = 20000;
constexpr int event_timeout_ms = 15000; // over a 5 s reconnect period
constexpr int data_timeout_ms = 20000;
constexpr int drain_timeout_ms = 120000;

constexpr int payload_size = 64 * 1024;

// A payload that tells its index and shows any cut.
QByteArray payload(quint32 index)
{
    // The fill differs between neighbours: index 0 fills with 11, index 1 with 48. As 37 is odd, a
    // fill byte comes back only after 256 payloads.
    QByteArray out(payload_size, char(index * 37 + 11));
    qToBigEndian(index, out.data());
    // The index stands at both ends, so a payload joined from the head of one and the tail of
    // another does not match any whole one.
    qToBigEndian(index, out.data() + payload_size - 4);
    return out;
}

// Says when a setting is made relative to the open. The last two also set it on an open port, then
// replace the connection and look again.
enum class moment { before_open, after_open, after_reconnect, after_new_open };

const QList<QPair<moment, const char*>> moments{
    {moment::before_open, "before open"},
    {moment::after_open, "after open"},
    {moment::after_reconnect, "kept across a reconnect"},
    {moment::after_new_open, "kept across a new open"},
};

} // namespace

// Needed for moment to be a test data column. It must stand at global scope, after the enum and
// outside the unnamed namespace.
Q_DECLARE_METATYPE(moment)

class test_line_control : public QObject, private health_fixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void invalid_values_are_refused_data();
    void invalid_values_are_refused();
    void flow_control_reaches_the_line_data();
    void flow_control_reaches_the_line();
    void refused_modem_line_is_reported_data();
    void refused_modem_line_is_reported();
    void break_leaves_port_open();
    void send_limit_drops_whole_payloads_data();
    void send_limit_drops_whole_payloads();
    void send_limit_never_splits_frames();

private:
    void open_port(int raw_mode = 1);
    void replug();
    void exchange();
};

void test_line_control::init()
{
    VPORT_REQUIRE();
    QVERIFY(set_up(port));
}

void test_line_control::cleanup()
{
    tear_down();
}

// A failed check here leaves only this helper, so callers wrap the call in CHECKED. The default
// raw_mode of 1 suits the tests that send plain bytes; the frame test passes 0.
void test_line_control::open_port(int raw_mode)
{
    // Counted first because a test may open twice: the second open must take the count from 1 to
    // 2, not merely find a "state 0" already there.
    const int opened = m_log->count(port, "state 0");
    QString why;
    QVERIFY2(zr_test::open_port(m_manager, zr_test::make_param(port, raw_mode), &why, nullptr, open_timeout_ms),
             qPrintable(why));
    QCOMPARE(m_log->count(port, "state 0"), opened + 1);
}

// Unplug and plug the same name; auto-reconnect must be on.
void test_line_control::replug()
{
    // One count serves both waits, as each earlier loss was followed by a restore. On a first
    // replug it is 0, so one "lost" and then one "restored" are awaited.
    const int restored = m_log->count(port, "restored");
    m_dev->unplug();
    // The loss must be logged before the name is plugged again, or the manager could miss the gap
    // and no reconnect would be tested.
    QTRY_COMPARE_WITH_TIMEOUT(m_log->count(port, "lost"), restored + 1, event_timeout_ms);
    // m_dev now stands for the new device, so later checks through it read the new line and not
    // the one pulled out.
    m_dev = vport::plug(port);
    QVERIFY(m_dev);
    QTRY_COMPARE_WITH_TIMEOUT(m_log->count(port, "restored"), restored + 1, event_timeout_ms);
}

void test_line_control::exchange()
{
    QVERIFY(m_manager->on_data_send(port, block("ping")));
    QCOMPARE(m_dev->read_exact(4, data_timeout_ms), QByteArray("ping"));
    // Emptied before the answer is written, because the comparison is with the whole content: a
    // second exchange in the same test would otherwise find "pongpong".
    m_sink->clear();
    QVERIFY(m_dev->write("pong"));
    QTRY_COMPARE_WITH_TIMEOUT(m_sink->bytes(), QByteArray("pong"), data_timeout_ms);
}


void test_line_control::invalid_values_are_refused_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<qint64>("value");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("flow -1") << "flow" << qint64(-1) << false;
    QTest::newRow("flow 3") << "flow" << qint64(3) << false;
    QTest::newRow("flow none") << "flow" << qint64(0) << true;
    QTest::newRow("flow hardware") << "flow" << qint64(1) << true;
    QTest::newRow("flow software") << "flow" << qint64(2) << true;
    QTest::newRow("break 0 ms") << "break" << qint64(0) << false;
    QTest::newRow("break -5 ms") << "break" << qint64(-5) << false;
    QTest::newRow("break on an unregistered name") << "break unregistered" << qint64(100) << false;
    QTest::newRow("send limit -1") << "send limit" << qint64(-1) << false;
    QTest::newRow("send limit 0") << "send limit" << qint64(0) << true;
    QTest::newRow("send limit 1 byte") << "send limit" << qint64(1) << true;
    QTest::newRow("receive limit -1") << "receive limit" << qint64(-1) << false;
    QTest::newRow("receive limit 0") << "receive limit" << qint64(0) << true;
    QTest::newRow("receive limit 4096") << "receive limit" << qint64(4096) << true;
}

void test_line_control::invalid_values_are_refused()
{
    QFETCH(QString, call);
    QFETCH(qint64, value);
    QFETCH(bool, accepted);
    // The unregistered row opens nothing, so its break goes to a name the manager has not been
    // given in this test.
    if (call != "break unregistered")
        CHECKED(open_port());
    // Starts as the wrong answer, so the row can pass only on what a setter returned.
    bool result = !accepted;
    if (call == "flow")
        result = m_manager->set_flow_control(port, int(value));
    else if (call.startsWith("break"))
        result = m_manager->send_break(call == "break" ? port : QStringLiteral("ttyUSB5"), int(value));
    else if (call == "send limit")
        result = m_manager->set_send_limit(port, value);
    else
        result = m_manager->set_receive_limit(port, value);
    QCOMPARE(result, accepted);
}

void test_line_control::flow_control_reaches_the_line_data()
{
    QTest::addColumn<int>("flow");
    QTest::addColumn<moment>("when");
    for (int flow : {0, 1, 2}) {
        for (const auto& m : moments)
            QTest::addRow("%s, %s", qPrintable(flow_name(flow)), m.second) << flow << m.first;
    }
}

void test_line_control::flow_control_reaches_the_line()
{
    QFETCH(int, flow);
    QFETCH(moment, when);
    // For flow 1 or 2 the first value is 0, and for flow 0 it is 2, so the two always differ.
    const int other = flow == 0 ? 2 : 0; // set first, so a change shows

    if (when == moment::before_open) {
        QVERIFY(m_manager->set_flow_control(port, flow));
        CHECKED(open_port());
        QTRY_COMPARE_WITH_TIMEOUT(line_flow(*m_dev), flow_name(flow), data_timeout_ms);
        return;
    }
    if (when == moment::after_reconnect)
        m_manager->set_auto_reconnect(port, true);
    QVERIFY(m_manager->set_flow_control(port, other));
    CHECKED(open_port());
    // The first value must be seen on the line before it is changed. Otherwise the next wait would
    // not prove that a setting made on an open port takes effect.
    QTRY_COMPARE_WITH_TIMEOUT(line_flow(*m_dev), flow_name(other), data_timeout_ms);
    QVERIFY(m_manager->set_flow_control(port, flow));
    QTRY_COMPARE_WITH_TIMEOUT(line_flow(*m_dev), flow_name(flow), data_timeout_ms);

    if (when == moment::after_reconnect) {
        CHECKED(replug());
    } else if (when == moment::after_new_open) {
        QCOMPARE(m_manager->close(port), 0);
        CHECKED(open_port());
    }
    // After a reopen the line must show the later value. With flow 1 the port was opened with 0
    // and changed to 1, so a manager that kept only the value from the first open would show 0
    // here. For after_open this just repeats the check above.
    QTRY_COMPARE_WITH_TIMEOUT(line_flow(*m_dev), flow_name(flow), data_timeout_ms);
}

void test_line_control::refused_modem_line_is_reported_data()
{
    QTest::addColumn<bool>("dtr"); // else RTS
    QTest::addColumn<moment>("when");
    for (bool dtr : {true, false}) {
        for (const auto& m : moments)
            QTest::addRow("%s, %s", dtr ? "DTR" : "RTS", m.second) << dtr << m.first;
    }
}

// A pseudo-terminal has no modem lines: the refusal is reported and the
// port carries on.
void test_line_control::refused_modem_line_is_reported()
{
    QFETCH(bool, dtr);
    QFETCH(moment, when);
    // The setter returns true even though the line will refuse: the call only accepts the wish,
    // and the refusal comes later as an "error" event.
    const auto set_line = [&] {
        return dtr ? m_manager->set_dtr(port, true) : m_manager->set_rts(port, true);
    };
    // Losses and restores are traced too, so a port that dropped and came back because of the
    // refusal would break the exact comparison below.
    const QStringList kinds{"state", "lost", "restored", "error"};

    if (when == moment::after_reconnect)
        m_manager->set_auto_reconnect(port, true);
    if (when == moment::before_open)
        QVERIFY(set_line());
    CHECKED(open_port());
    if (when != moment::before_open)
        QVERIFY(set_line());
    // Waiting for the first error before any reopen keeps it from being taken for the second one.
    QTRY_COMPARE_WITH_TIMEOUT(m_log->trace(port, kinds), (QStringList{"state 0", "error"}), event_timeout_ms);

    if (when == moment::after_reconnect || when == moment::after_new_open) {
        QString reopened;
        // Only the part of the trace from the last reopen on is searched. For a new open that
        // skips the first "state 0" and its "error", which would otherwise satisfy the check at
        // once.
        if (when == moment::after_reconnect) {
            CHECKED(replug());
            reopened = "restored";
        } else {
            QCOMPARE(m_manager->close(port), 0);
            CHECKED(open_port());
            reopened = "state 0";
        }
        // Applied again at the reopen, and refused again.
        QTRY_VERIFY2_WITH_TIMEOUT(m_log->trace(port, kinds).mid(m_log->trace(port, kinds).lastIndexOf(reopened))
                                      .contains("error"),
                                  qPrintable(m_log->trace(port, kinds).join(", ")), event_timeout_ms);
    }
    for (const QString& reason : m_log->reasons(port, "error"))
        QVERIFY2(!reason.isEmpty(), "port_error without a reason");
    QVERIFY(m_log->all_on_manager_thread());
    QVERIFY(m_manager->stats(port).open);
    CHECKED(exchange());
}

void test_line_control::break_leaves_port_open()
{
    CHECKED(open_port());
    QVERIFY(m_manager->send_break(port, 100));
    // Data must pass both ways after each break, which also shows that the line has left the break
    // state.
    CHECKED(exchange());
    QVERIFY(m_manager->send_break(port, 1));
    CHECKED(exchange());
    QVERIFY(m_manager->stats(port).open);
    QCOMPARE(m_log->count(port, "lost"), 0);
}

void test_line_control::send_limit_drops_whole_payloads_data()
{
    QTest::addColumn<moment>("when");
    QTest::newRow("set before open") << moment::before_open;
    QTest::newRow("set after open") << moment::after_open;
    QTest::newRow("kept across a new open") << moment::after_new_open;
}

// The device reads nothing while 2,000 payloads of 64 KiB are handed over.
void test_line_control::send_limit_drops_whole_payloads()
{
    QFETCH(moment, when);
    // The limit equals one payload, while 2,000 of them come to 125 MiB. Growth below 64 MiB
    // therefore means that most were let go rather than kept.
    const qint64 limit = payload_size;
    constexpr quint32 payloads = 2000;

    if (when == moment::before_open)
        QVERIFY(m_manager->set_send_limit(port, limit));
    CHECKED(open_port());
    if (when != moment::before_open)
        QVERIFY(m_manager->set_send_limit(port, limit));
    if (when == moment::after_new_open) {
        QCOMPARE(m_manager->close(port), 0);
        CHECKED(open_port());
    }

    const qint64 rss_before = rss_kib();
    qint64 rss_peak = rss_before;
    for (quint32 i = 0; i < payloads; ++i) {
        // A dropped payload still returns true here; drops show only in sends_dropped.
        QVERIFY(m_manager->on_data_send(port, block(payload(i))));
        // Runs at i = 99, 199 and so on, 20 times in all, letting events through and sampling
        // memory while the load is still on.
        if (i % 100 == 99) {
            QCoreApplication::processEvents();
            rss_peak = qMax(rss_peak, rss_kib());
        }
    }
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats(port).sends_dropped > 0, data_timeout_ms);
    rss_peak = qMax(rss_peak, rss_kib());
    const qint64 growth_mib = (rss_peak - rss_before) / 1024;
    qInfo("resident size grew by %lld MiB while %u payloads of 64 KiB were handed over", growth_mib, payloads);
    // Freed blocks sit in the sanitizer's quarantine, so it grows anyway.
    if (!sanitized)
        QVERIFY2(growth_mib < 64, qPrintable(QStringLiteral("%1 MiB").arg(growth_mib)));

    QByteArray arrived;
    // The comma expression reads on every poll and then looks at the queue. The reading is what
    // lets the queue empty, so waiting on the counter alone would stall.
    QTRY_VERIFY_WITH_TIMEOUT((arrived += m_dev->read(20), m_manager->stats(port).bytes_queued == 0), drain_timeout_ms);
    // An empty queue does not mean an empty line: bytes already written may still be on their way,
    // so reading goes on until 500 ms pass with nothing.
    for (QByteArray more; !(more = m_dev->read(500)).isEmpty();)
        arrived += more;

    QCOMPARE(arrived.size() % payload_size, 0);
    // Signed and wider than the index, so that -1 lies below index 0. Gaps are allowed, as drops
    // leave them; a repeat or a step back is not.
    qint64 previous = -1;
    for (int at = 0; at < arrived.size(); at += payload_size) {
        const quint32 index = qFromBigEndian<quint32>(arrived.constData() + at);
        QVERIFY2(qint64(index) > previous && index < payloads, qPrintable(QString::number(index)));
        QVERIFY2(arrived.mid(at, payload_size) == payload(index), qPrintable(QString::number(index)));
        previous = index;
    }
    const zr_port_stats stats = m_manager->stats(port);
    // Nothing may vanish uncounted: if 5 payloads arrive, sends_dropped must be 1,995.
    QCOMPARE(quint64(arrived.size() / payload_size) + stats.sends_dropped, quint64(payloads));
    QCOMPARE(stats.bytes_sent, quint64(arrived.size()));
}

void test_line_control::send_limit_never_splits_frames()
{
    // Must stay within 65,536, since the sequence number has 16 bits and a wrap would break the
    // rising order checked below.
    constexpr int frames = 10000; // far more than the line holds
    // Deliberately no multiple of the 24-byte frame: four frames take 96 bytes, so a limit that
    // cut by bytes would leave 4 bytes of a fifth.
    QVERIFY(m_manager->set_send_limit(port, 100));
    CHECKED(open_port(0));
    for (int i = 0; i < frames; ++i)
        QVERIFY(m_manager->on_data_send(port, frame_record(0x51, quint16(i))));
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats(port).sends_dropped > 0, data_timeout_ms);

    QByteArray arrived;
    QTRY_VERIFY_WITH_TIMEOUT((arrived += m_dev->read(20), m_manager->stats(port).bytes_queued == 0), drain_timeout_ms);
    for (QByteArray more; !(more = m_dev->read(500)).isEmpty();)
        arrived += more;

    QCOMPARE(arrived.size() % 24, 0);
    int previous = -1;
    for (int at = 0; at < arrived.size(); at += 24) {
        // High byte first: 0x12 and 0x34 give 4660. The casts to quint8 keep bytes from 0x80 up
        // from turning negative where char is signed.
        const int seq = int(quint8(arrived[at + 8]) << 8 | quint8(arrived[at + 9]));
        QVERIFY2(seq > previous, qPrintable(QString::number(seq)));
        QCOMPARE(arrived.mid(at, 24), frame_bytes(0x51, quint16(seq)));
        previous = seq;
    }
    const zr_port_stats stats = m_manager->stats(port);
    QCOMPARE(quint64(arrived.size() / 24) + stats.sends_dropped, quint64(frames));
    QCOMPARE(stats.bytes_sent, quint64(arrived.size()));
}

VPORT_TEST_MAIN(test_line_control)
#include "test_line_control.moc"
