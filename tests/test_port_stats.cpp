// SPDX-License-Identifier: MIT
// A port's counters against what the device end actually sent and read.
#include "health_support.h"
#include "zr_port_fixture.h"

#include <QDateTime>
#include <QSerialPort>
#include <QtTest>

#include <memory>

using namespace zr_health;

namespace {

// Drives one port from both ends and checks the manager's counters against totals worked out from
// the bytes themselves. A test opens the port, writes or reads at the device end, sends through
// the manager, and then compares a zr_port_stats snapshot with what it expects. Snapshots are
// mostly compared as text, so a mismatch shows the fields side by side. Counters are polled with a
// timeout, because they need not change at the same moment as the traffic. The fixture is set up
// before each data row and torn down after it.
const QString port = QStringLiteral("ttyUSB0");

constexpr int open_timeout_ms = 20000;
constexpr int data_timeout_ms = 10000;

// Bytes between frames that cannot start a sync pattern.
QByteArray noise(int n, quint32 seed)
{
    QByteArray out = zr_test::pattern(n, seed);
    // One byte is swapped for one, so the length stays n and the caller can add n to the expected
    // skip count.
    out.replace(char(0xCA), char(0x35));
    return out;
}

// A frame whose checksum is off by one; no 0xCA behind its first byte, so
// the whole of it is skipped.
QByteArray bad_frame(quint16 seq)
{
    QByteArray out = frame_bytes(0x41, seq);
    // The sum is an int cut back to eight bits, so 0xFF becomes 0x00 and the byte differs from the
    // right one for every value.
    out[6] = char(quint8(out[6]) + 1);
    return out;
}

QString frame_summary(const zr_port_stats& s)
{
    return QStringLiteral("rx=%1 frames=%2 bad=%3 skipped=%4")
        .arg(s.bytes_received).arg(s.frames_received).arg(s.frames_bad_checksum).arg(s.bytes_skipped);
}

} // namespace

// m_manager, m_log, m_dev and m_sink come from health_fixture. QObject has to stay the first base,
// as moc requires.
class test_port_stats : public QObject, private health_fixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void raw_counts_match_the_device();
    void frame_counts_match_the_stream_data();
    void frame_counts_match_the_stream();
    void dropped_sends_are_counted_data();
    void dropped_sends_are_counted();
    void unregistered_name_is_all_zero_data();
    void unregistered_name_is_all_zero();
    void reopen_starts_afresh_data();
    void reopen_starts_afresh();

private:
    void open_port(int raw_mode, int opens_before = 0);
};

void test_port_stats::init()
{
    VPORT_REQUIRE();
    QVERIFY(set_up(port));
}

void test_port_stats::cleanup()
{
    tear_down();
}

// Opens the port and checks that the log then holds one "state 0" more than opens_before, the
// number the test has already caused. A failed check returns only from this helper, so each caller
// must ask currentTestFailed() and return itself.
void test_port_stats::open_port(int raw_mode, int opens_before)
{
    QString why;
    QVERIFY2(zr_test::open_port(m_manager, zr_test::make_param(port, raw_mode), &why, nullptr, open_timeout_ms),
             qPrintable(why));
    QCOMPARE(m_log->count(port, "state 0"), opens_before + 1);
}

void test_port_stats::raw_counts_match_the_device()
{
    open_port(1);
    if (QTest::currentTestFailed())
        return;
    zr_port_stats before = m_manager->stats(port);
    zr_port_stats fresh;
    fresh.open = true;
    QCOMPARE(describe(before), describe(fresh));

    const QByteArray in = zr_test::pattern(100000, 3);
    // Fourteen writes of 7000 bytes and a last one of 2000, since mid() stops at the end of the
    // array.
    for (int at = 0; at < in.size(); at += 7000)
        QVERIFY(m_dev->write(in.mid(at, 7000)));
    QTRY_COMPARE_WITH_TIMEOUT(m_sink->bytes().size(), in.size(), data_timeout_ms);
    QTRY_COMPARE_WITH_TIMEOUT(m_manager->stats(port).bytes_received, quint64(in.size()), data_timeout_ms);
    // All bytes are counted by this point, so the receive stamp must lie in the past. Read any
    // earlier, now could be older than the stamp.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 last = m_manager->stats(port).last_receive_ms;
    QVERIFY2(last <= now && now - last < 10000, qPrintable(QStringLiteral("%1 vs now %2").arg(last).arg(now)));

    QByteArray out;
    for (int i = 0; i < 5; ++i) {
        // Each part has its own length and seed, 30000 to 30004 bytes and 150010 in all, so a lost
        // or swapped part changes what the device reads.
        const QByteArray part = zr_test::pattern(30000 + i, quint32(10 + i));
        out += part;
        QVERIFY(m_manager->on_data_send(port, block(part)));
    }
    QCOMPARE(m_dev->read_exact(out.size(), data_timeout_ms), out);
    QTRY_COMPARE_WITH_TIMEOUT(m_manager->stats(port).bytes_sent, quint64(out.size()), data_timeout_ms);
    QTRY_COMPARE_WITH_TIMEOUT(m_manager->stats(port).bytes_queued, quint64(0), data_timeout_ms);

    const zr_port_stats after = m_manager->stats(port);
    // Raw traffic must leave the frame, checksum and skip counters at zero, however much of it
    // there was.
    QVERIFY2(after.open && after.bytes_received == quint64(in.size()) && after.frames_received == 0
                 && after.frames_bad_checksum == 0 && after.bytes_skipped == 0 && after.sends_dropped == 0
                 && after.losses == 0 && after.last_error.isEmpty(),
             qPrintable(describe(after)));
}

// recipe: "g" a good frame, "b" a frame with a wrong checksum, "nK" K noise bytes.
void test_port_stats::frame_counts_match_the_stream_data()
{
    QTest::addColumn<QString>("recipe");
    QTest::addColumn<int>("chunk"); // how the device cuts its writes
    QTest::newRow("frames only") << "g g g g g" << 1000;
    QTest::newRow("noise between frames") << "n7 g n100 g g n1 g" << 1000;
    QTest::newRow("bad checksums") << "g b g b b g" << 1000;
    QTest::newRow("noise first, bad frame last") << "n13 b g n5 g b" << 1000;
    QTest::newRow("long noise") << "n5000 g" << 1000;
    QTest::newRow("mixed, byte by byte") << "n3 g b n9 g" << 1;
    QTest::newRow("mixed, cut inside frames") << "g n2 b g n30 g b g" << 7;
}

// Builds the stream from the recipe and keeps the expected totals alongside. For "n13 b g n5 g b"
// that is 114 bytes with 2 good frames, 2 bad ones and 18 noise bytes, so 18 + 2 * 24 = 66 bytes
// are skipped.
void test_port_stats::frame_counts_match_the_stream()
{
    QFETCH(QString, recipe);
    QFETCH(int, chunk);
    open_port(0);
    if (QTest::currentTestFailed())
        return;

    QByteArray stream;
    quint64 good = 0, bad = 0, noise_bytes = 0;
    quint16 seq = 0;
    for (const QString& token : recipe.split(' ')) {
        // Noise tokens count too, so each token of a recipe has its own sequence number or noise
        // seed.
        ++seq;
        if (token == "g") {
            stream += frame_bytes(0x30, seq);
            ++good;
        } else if (token == "b") {
            const QByteArray frame = bad_frame(seq);
            // A 0xCA from the sequence number or the altered byte could pass for the start of a
            // new frame, and the skip count might then differ from 24.
            QVERIFY(!frame.mid(1).contains(char(0xCA)));
            stream += frame;
            ++bad;
        } else {
            const int n = token.mid(1).toInt();
            stream += noise(n, seq);
            noise_bytes += quint64(n);
        }
    }
    // A chunk of 7 does not divide 24, so the cuts fall at different places in successive frames.
    for (int at = 0; at < stream.size(); at += chunk)
        QVERIFY(m_dev->write(stream.mid(at, chunk)));

    // Waiting for the good frames is not enough: a bad frame at the end comes after the last good
    // one, so the summary below is polled as well.
    QTRY_COMPARE_WITH_TIMEOUT(quint64(m_sink->frames().size()), good, data_timeout_ms);
    zr_port_stats expected;
    expected.bytes_received = quint64(stream.size());
    expected.frames_received = good;
    expected.frames_bad_checksum = bad;
    // A rejected frame shows up in two counters: once in frames_bad_checksum, and with its 24
    // bytes in bytes_skipped.
    expected.bytes_skipped = noise_bytes + 24 * bad;
    QTRY_COMPARE_WITH_TIMEOUT(frame_summary(m_manager->stats(port)), frame_summary(expected), data_timeout_ms);
    const zr_port_stats got = m_manager->stats(port);
    // Each received byte belongs either to a good frame or to the skipped ones, with none left
    // over.
    QCOMPARE(got.bytes_received, 24 * got.frames_received + got.bytes_skipped);
}

void test_port_stats::dropped_sends_are_counted_data()
{
    QTest::addColumn<QString>("situation");
    QTest::newRow("frame on a raw port") << "frame on raw";
    QTest::newRow("block on a frame port") << "block on frame";
    QTest::newRow("port lost by an unplug") << "unplugged";
    QTest::newRow("port that failed to open") << "open failed";
}

// Each situation leads to exactly one send that cannot go out. on_data_send still returns true for
// it, so the drop shows only in sends_dropped.
void test_port_stats::dropped_sends_are_counted()
{
    QFETCH(QString, situation);
    const auto dropped = [this] { return m_manager->stats(port).sends_dropped; };

    if (situation == "frame on raw") {
        open_port(1);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(m_manager->on_data_send(port, block("before")));
        QCOMPARE(m_dev->read_exact(6, data_timeout_ms), QByteArray("before"));
        QCOMPARE(dropped(), quint64(0));
        QVERIFY(m_manager->on_data_send(port, frame_record(1, 2)));
        QTRY_COMPARE_WITH_TIMEOUT(dropped(), quint64(1), data_timeout_ms);
        QVERIFY(m_manager->on_data_send(port, block("after")));
        // Reading exactly these bytes next also shows that nothing of the refused frame reached
        // the device.
        QCOMPARE(m_dev->read_exact(5, data_timeout_ms), QByteArray("after"));
    } else if (situation == "block on frame") {
        open_port(0);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(m_manager->on_data_send(port, frame_record(1, 1)));
        QCOMPARE(m_dev->read_exact(24, data_timeout_ms), frame_bytes(1, 1));
        QCOMPARE(dropped(), quint64(0));
        QVERIFY(m_manager->on_data_send(port, block("not a frame")));
        QTRY_COMPARE_WITH_TIMEOUT(dropped(), quint64(1), data_timeout_ms);
        QVERIFY(m_manager->on_data_send(port, frame_record(1, 2)));
        QCOMPARE(m_dev->read_exact(24, data_timeout_ms), frame_bytes(1, 2));
    } else if (situation == "unplugged") {
        open_port(1);
        if (QTest::currentTestFailed())
            return;
        m_dev->unplug();
        QTRY_VERIFY_WITH_TIMEOUT(!m_manager->stats(port).open && m_manager->stats(port).losses == 1,
                                 data_timeout_ms);
        // The loss itself is not a dropped send; only the send made after it counts.
        QCOMPARE(dropped(), quint64(0));
        QVERIFY(m_manager->on_data_send(port, block("into the void")));
        QTRY_COMPARE_WITH_TIMEOUT(dropped(), quint64(1), data_timeout_ms);
    } else {
        // QSerialPort takes exclusive access, so the manager cannot open the port while holder
        // lives.
        QSerialPort holder(port);
        QVERIFY(holder.open(QIODevice::ReadWrite));
        tagSerialParam param = zr_test::make_param(port);
        // The 0 does not mean the port is open: the failure is reported afterwards as "state 2".
        QCOMPARE(m_manager->open(param), 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_log->count(port, "state 2"), 1, open_timeout_ms);
        QVERIFY(m_manager->on_data_send(port, block("not open")));
        QTRY_COMPARE_WITH_TIMEOUT(dropped(), quint64(1), data_timeout_ms);
        QCOMPARE(m_dev->read(300), QByteArray());
    }
    QTest::qWait(200); // a second count would come right behind
    QCOMPARE(dropped(), quint64(1));
}

void test_port_stats::unregistered_name_is_all_zero_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("never opened") << "never";
    QTest::newRow("not listed") << "not found";
    QTest::newRow("closed after traffic") << "closed";
}

void test_port_stats::unregistered_name_is_all_zero()
{
    QFETCH(QString, how);
    QString name = port;
    if (how == "never") {
        name = QStringLiteral("ttyUSB7");
    } else if (how == "not found") {
        name = QStringLiteral("ttyUSB8");
        tagSerialParam param = zr_test::make_param(name);
        // A refused open must leave no entry behind, or the comparison at the end would find one.
        QCOMPARE(m_manager->open(param), -1);
    } else {
        open_port(1);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(m_dev->write("hello"));
        QTRY_COMPARE_WITH_TIMEOUT(m_sink->bytes(), QByteArray("hello"), data_timeout_ms);
        // With bytes received and a frame refused before the close, counters that survived it
        // would show up below.
        QVERIFY(m_manager->on_data_send(port, frame_record(1, 1)));
        QCOMPARE(m_manager->close(port), 0);
    }
    QCOMPARE(describe(m_manager->stats(name)), describe(zr_port_stats()));
}

void test_port_stats::reopen_starts_afresh_data()
{
    QTest::addColumn<bool>("close_first");
    QTest::newRow("close, then open") << true;
    QTest::newRow("open again without close") << false;
}

void test_port_stats::reopen_starts_afresh()
{
    QFETCH(bool, close_first);
    open_port(1);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(m_dev->write(zr_test::pattern(100, 1)));
    QVERIFY(m_manager->on_data_send(port, block(zr_test::pattern(50, 2))));
    QVERIFY(m_manager->on_data_send(port, frame_record(1, 1)));
    QCOMPARE(m_dev->read_exact(50, data_timeout_ms).size(), 50);
    // All three counters must have left zero first, or the fresh values after the reopen would
    // prove nothing.
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats(port).bytes_received == 100 && m_manager->stats(port).bytes_sent == 50
                                 && m_manager->stats(port).sends_dropped == 1,
                             data_timeout_ms);

    if (close_first)
        QCOMPARE(m_manager->close(port), 0);
    // The log still holds the first open's "state 0", so this open makes two, whether or not a
    // close came between.
    open_port(1, 1);
    if (QTest::currentTestFailed())
        return;
    zr_port_stats fresh;
    fresh.open = true;
    QCOMPARE(describe(m_manager->stats(port)), describe(fresh));

    // The count must come to 7; 107 would mean the old total was carried on.
    QVERIFY(m_dev->write("seven!!"));
    QTRY_COMPARE_WITH_TIMEOUT(m_manager->stats(port).bytes_received, quint64(7), data_timeout_ms);
}

VPORT_TEST_MAIN(test_port_stats)
#include "test_port_stats.moc"
