// SPDX-License-Identifier: MIT
// Messages through the host API: each framing end to end through a virtual
// port (a test plays the device), framed sends, and request/response over
// virtual and loop:// ports.
#include "health_support.h"
#include "zr_port_fixture.h"
#include "zr_test_support.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

constexpr int wait_ms = 20000; // generous: shared machines
// The device tests share this one name; init() and cleanup() give each of them a new manager, and
// open_device_port() a new device.
const QString port = QStringLiteral("ttyUSB0");

// Sets just the kind and the size limit; the other fields keep their zr_framing defaults. The
// tests lean on those: "lines" ends at "\n" and strips it, and the length field is two bytes, high
// byte first.
zr_framing framing_of(zr_framing_kind kind, int max_message_bytes = 65536)
{
    zr_framing f;
    f.kind = kind;
    f.max_message_bytes = max_message_bytes;
    return f;
}

// 0..255 once, then the message's own mark so messages are told apart.
QByteArray every_byte_value(int mark)
{
    // The buffer may start uninitialized because the loop writes each of the 256 bytes before it
    // is read.
    QByteArray out(256, Qt::Uninitialized);
    for (int i = 0; i < 256; ++i)
        out[i] = char(i);
    // With mark 0 the result is 257 bytes. It holds 0x00, "\n", "\r", 0xC0 and 0xDB, so each
    // framing meets its own special bytes inside a payload, but never "\r\n", since 0x0D is
    // followed by 0x0E.
    return out + QByteArray::number(mark);
}

// Line bytes put together by hand, the way a device would.
QByteArray slip_bytes(const QByteArray& payload)
{
    // The explicit length goes with the raw bytes. A message opens and closes with 0xC0, so "ok"
    // becomes C0 6F 6B C0, and two messages in a row put two 0xC0 side by side, which must not
    // count as an empty message.
    QByteArray out("\xC0", 1);
    for (char c : payload) {
        // The cast matters where char is signed: c is then negative for this byte and would never
        // equal the int 0xC0.
        if (c == char(0xC0))
            out += QByteArray("\xDB\xDC", 2);
        else if (c == char(0xDB))
            out += QByteArray("\xDB\xDD", 2);
        else
            out += c;
    }
    return out + QByteArray("\xC0", 1);
}

// Splits the payload at its zeros and puts before each run a code of run length + 1, then ends the
// message with a zero. "a" becomes 02 61 00; "a", zero, "b" becomes 02 61 02 62 00.
QByteArray cobs_bytes(const QByteArray& payload)
{
    QByteArray out;
    QByteArray run;
    for (char c : payload) {
        if (c == '\0') {
            // The zero itself is not written: a code below 0xFF stands for its run and the zero
            // after it. 300 zeros thus become 300 bytes of 01, then the last block's 01 and the
            // closing zero.
            out += char(run.size() + 1) + run;
            run.clear();
            continue;
        }
        run += c;
        // 254 is the longest run a code byte can describe (0xFF). 600 bytes without a zero give
        // two full runs and a last one of 92 with code 0x5D.
        if (run.size() == 254) { // a full run carries no zero
            out += char(0xFF) + run;
            run.clear();
        }
    }
    // The last block is written even when its run is empty, as after a payload that ends in a
    // zero: it then adds just the code 01 before the closing zero.
    return out + char(run.size() + 1) + run + QByteArray(1, '\0');
}

// Two length bytes, high byte first, so the payload may be at most 65535 bytes long. "ok" becomes
// 00 02 6F 6B, and 600 bytes start with 02 58.
QByteArray length_bytes(const QByteArray& payload)
{
    QByteArray out;
    out += char(payload.size() >> 8);
    out += char(payload.size() & 0xFF);
    return out + payload;
}

// Every reply callback, in the order they ran.
struct reply_log
{
    struct entry
    {
        quint64 id;
        int status;
        // Kept apart from reply because a null pointer and an empty message would both leave reply
        // empty.
        bool has_reply;
        QByteArray reply;
    };
    QList<entry> entries;
    bool inside_request = false; // set by the test around request()
    // Stays true once set, so one check after the requests tells whether a callback ever ran
    // before request() had returned.
    bool ran_inside_request = false;

    // The lambda holds a pointer to this log, so the log must outlive every request made with it,
    // including those that end when the manager does.
    zr_serial_manager::reply_callback callback()
    {
        return [this](quint64 id, zr_reply_status status, QSharedPointer<QByteArray> reply) {
            if (inside_request)
                ran_inside_request = true;
            entries.append({id, int(status), !reply.isNull(), reply ? *reply : QByteArray()});
        };
    }
};

} // namespace

// Needed to carry a zr_framing in a test data column and fetch it again; it has to stand at global
// scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(zr_framing)

class test_messages : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void framers_end_to_end_data();
    void framers_end_to_end();
    void too_long_and_badly_encoded_data();
    void too_long_and_badly_encoded();
    void framing_changes_while_data_flows();
    void idle_gap_follows_the_baud_rate();
    void bad_framing_is_refused_data();
    void bad_framing_is_refused();
    void frame_mode_takes_no_framing();
    void send_message_frames_the_payload_data();
    void send_message_frames_the_payload();

    void requests_are_answered_in_order_data();
    void requests_are_answered_in_order();
    void thousand_requests_in_a_row_data();
    void thousand_requests_in_a_row();
    void timeout_and_late_reply();
    void pending_requests_end_data();
    void pending_requests_end();
    void requests_refused_or_not_taken();
    void callback_may_end_everything_data();
    void callback_may_end_everything();

private:
    bool open_device_port(const zr_framing& framing, bool with_callback = false);
    bool open_loop_port(const QString& name, const zr_framing& framing, bool with_callback = false);

    zr_serial_manager* m_manager = nullptr;
    std::unique_ptr<zr_health::event_log> m_log;
    std::unique_ptr<zr_test::data_log> m_view;
    std::unique_ptr<vport::device> m_dev;
};

// Runs before each data row as well as each plain test. The logs are made before a test opens a
// port, so its first state change and first block are not missed.
void test_messages::init()
{
    m_manager = zr_singleton<zr_serial_manager>::instance();
    m_log = std::make_unique<zr_health::event_log>(m_manager);
    m_view = std::make_unique<zr_test::data_log>(m_manager);
}

// The manager goes first: ports opened with a callback use the one m_view gave out, so the view
// has to outlive them. Rows that release the manager themselves make this the second uninstance()
// in a row.
void test_messages::cleanup()
{
    zr_singleton<zr_serial_manager>::uninstance();
    m_manager = nullptr;
    m_view.reset();
    m_log.reset();
    m_dev.reset();
}

// Plugs a new device, sets the framing, then opens the port and checks its state. The framing is
// set before the open so that the first byte read is already framed. False means the test cannot
// go on; the reason, if known, is printed as a warning.
bool test_messages::open_device_port(const zr_framing& framing, bool with_callback)
{
    if (!vport::available())
        return false;
    QString error;
    m_dev = vport::plug(port, &error);
    if (!m_dev) {
        qWarning("plug: %s", qPrintable(error));
        return false;
    }
    if (!m_manager->set_framing(port, framing))
        return false;
    tagSerialParam param = zr_test::make_param(port);
    // idle_gap_follows_the_baud_rate() starts from this rate, because the gap is worked out from
    // it.
    param.baud_rate = 115200;
    // A local whose address is handed over just for the open_port() call below, and only if the
    // test wants the callback overload.
    const zr_serial_manager::data_callback callback = m_view->callback();
    QString why;
    if (!zr_test::open_port(m_manager, param, &why, with_callback ? &callback : nullptr, wait_ms)) {
        qWarning("open: %s", qPrintable(why));
        return false;
    }
    // The whole list of states must be one "state 0": an extra or repeated notice fails the open
    // too.
    return m_log->trace(port, {"state"}) == QStringList{"state 0"};
}

// The counterpart of open_device_port() for ports that need no virtual device, so tests built on
// it can run without VPORT_REQUIRE.
bool test_messages::open_loop_port(const QString& name, const zr_framing& framing, bool with_callback)
{
    if (!m_manager->set_framing(name, framing))
        return false;
    tagSerialParam param = zr_test::make_param(name);
    const int code = with_callback ? m_manager->open(param, m_view->callback()) : m_manager->open(param);
    // A 0 from open() means the open was accepted, not that it is finished, so this runs the event
    // loop until the port's stats report it open.
    return code == 0 && QTest::qWaitFor([&] { return m_manager->stats(name).open; }, wait_ms);
}

void test_messages::framers_end_to_end_data()
{
    QTest::addColumn<zr_framing>("framing");
    QTest::addColumn<QList<QByteArray>>("line");     // what the device writes, one entry per message
    QTest::addColumn<QList<QByteArray>>("messages"); // what the host must get
    QTest::addColumn<int>("chunk");                  // bytes per device write; 0: a message at a time

    QList<QByteArray> payloads;
    for (int i = 0; i < 4; ++i)
        payloads << every_byte_value(i);
    // The one-byte payload is the smallest case here. 600 times 0xC0 doubles under slip to 1202
    // bytes on the line and overflows a cobs run twice; 300 zeros make cobs blocks with nothing in
    // them.
    payloads << QByteArray("x") << QByteArray(600, char(0xC0)) << QByteArray(300, '\0');

    zr_framing crlf = framing_of(zr_framing_kind::lines);
    crlf.delimiter = "\r\n";
    zr_framing kept = crlf;
    kept.strip_delimiter = false;
    zr_framing lf = framing_of(zr_framing_kind::lines);
    zr_framing length = framing_of(zr_framing_kind::length_prefixed);
    zr_framing gap = framing_of(zr_framing_kind::idle_gap);
    // 60 ms has to be longer than the pauses between single-byte writes of one message and well
    // below the 400 ms the test waits between messages.
    gap.gap_us = 60000;

    struct kind_rows
    {
        const char* name;
        zr_framing framing;
        QList<QByteArray> line, messages;
    };
    // The order matters: the loop below fills these entries by index, 0 and 1 for lines, then
    // slip, cobs and length_prefixed.
    std::vector<kind_rows> kinds(5);
    kinds[0] = {"lines crlf", crlf, {}, {}};
    kinds[1] = {"lines crlf kept", kept, {}, {}};
    kinds[2] = {"slip", framing_of(zr_framing_kind::slip), {}, {}};
    kinds[3] = {"cobs", framing_of(zr_framing_kind::cobs), {}, {}};
    kinds[4] = {"length_prefixed", length, {}, {}};
    for (const QByteArray& p : payloads) {
        // A payload holding the delimiter would arrive as two messages, so it is left out of the
        // two line kinds. None of the present payloads does: a lone "\r" or "\n" in them must not
        // end the line.
        if (!p.contains("\r\n")) {
            kinds[0].line << p + "\r\n";
            kinds[0].messages << p;
            kinds[1].line << p + "\r\n";
            // With strip_delimiter off, the delimiter is part of the message handed over.
            kinds[1].messages << p + "\r\n";
        }
        kinds[2].line << slip_bytes(p);
        kinds[2].messages << p;
        kinds[3].line << cobs_bytes(p);
        kinds[3].messages << p;
        kinds[4].line << length_bytes(p);
        // The host hands over a length-prefixed message with its length field still in front, so
        // what is expected equals what was sent.
        kinds[4].messages << length_bytes(p);
    }
    // Five kinds by six chunk sizes give 30 rows. Writes of one byte split each delimiter, escape
    // pair and length field; 0 puts a whole message into one write.
    for (const kind_rows& k : kinds)
        for (int chunk : {1, 2, 3, 5, 64, 0})
            QTest::addRow("%s, %d-byte writes", k.name, chunk) << k.framing << k.line << k.messages << chunk;

    // One-byte lines with a one-byte delimiter.
    QList<QByteArray> short_lines{"a\n", "\n", "bc\n"};
    // The lone "\n" in the middle must give an empty message rather than none.
    QTest::addRow("lines lf, short") << lf << short_lines << QList<QByteArray>{"a", "", "bc"} << 1;
    // idle_gap: the device falls silent between messages.
    QTest::addRow("idle_gap, 1-byte writes") << gap << payloads.mid(0, 2) << payloads.mid(0, 2) << 1;
    QTest::addRow("idle_gap, whole") << gap << payloads << payloads << 0;
}

// Whatever the chunking, each message comes whole, once, in line order.
void test_messages::framers_end_to_end()
{
    VPORT_REQUIRE();
    QFETCH(zr_framing, framing);
    QFETCH(QList<QByteArray>, line);
    QFETCH(QList<QByteArray>, messages);
    QFETCH(int, chunk);
    QVERIFY(open_device_port(framing));
    const bool gaps = framing.kind == zr_framing_kind::idle_gap;
    for (const QByteArray& wire : line) {
        // For chunk 0 the step is the whole message. The last piece of the other sizes may be
        // shorter, as mid() stops at the end of the data.
        const int step = chunk > 0 ? chunk : wire.size();
        for (int at = 0; at < wire.size(); at += step)
            QVERIFY(m_dev->write(wire.mid(at, step)));
        if (gaps) // well past the 60 ms silence
            QTest::qWait(400);
    }
    // Waits for the number of messages first, then compares them all, so that a wrong message
    // shows up at once instead of after the full timeout.
    QTRY_COMPARE_WITH_TIMEOUT(m_view->blocks().size(), messages.size(), wait_ms);
    QCOMPARE(m_view->blocks(), messages);
    QTRY_COMPARE_WITH_TIMEOUT(m_manager->message_stats(port).messages_received, quint64(messages.size()), wait_ms);
    const zr_message_stats s = m_manager->message_stats(port);
    QCOMPARE(s.messages_dropped, quint64(0));
    // Framing bytes are not skipped bytes: delimiters, escapes, and the doubled 0xC0 between two
    // slip messages must leave this at zero.
    QCOMPARE(s.bytes_skipped, quint64(0));
}

// With gap_us 0 the silence that ends a message is 3.5 characters at the
// baud rate in use: after set_line_settings, the new one.
void test_messages::idle_gap_follows_the_baud_rate()
{
    VPORT_REQUIRE();
    QVERIFY(open_device_port(framing_of(zr_framing_kind::idle_gap))); // 115200: a 1 ms gap
    tagSerialParam param = zr_test::make_param(port);
    // A failed QVERIFY in here leaves just the lambda; the failure is recorded, but the test
    // itself runs on.
    const auto pieces_apart = [&](int count, int apart_ms) {
        for (int i = 0; i < count; ++i) {
            QVERIFY(m_dev->write(QByteArray::number(i)));
            // Sleeps without running the event loop, so handling of blocks that have arrived does
            // not stretch the spacing.
            QThread::msleep(apart_ms);
        }
    };

    // 1200 baud: a 30 ms gap, so pieces 6 ms apart are one message.
    param.baud_rate = 1200;
    // At ten bits a character, 3.5 characters are 35 bits, which take about 29 ms at 1200 baud.
    QVERIFY(m_manager->set_line_settings(param));
    // Gives the new settings time to take effect; pieces written too early would still be cut up
    // by the short gap of 115200 baud.
    QTest::qWait(300);
    pieces_apart(6, 6);
    // This silence is what ends the message: nothing else marks its end on the line.
    QTest::qWait(300);
    QTRY_COMPARE_WITH_TIMEOUT(m_view->blocks(), QList<QByteArray>{"012345"}, wait_ms);

    // Back to 115200: pieces 20 ms apart are four messages.
    param.baud_rate = 115200;
    QVERIFY(m_manager->set_line_settings(param));
    QTest::qWait(300);
    pieces_apart(4, 20);
    QTest::qWait(300);
    // Five blocks: the joined "012345" from the slow part and the four single pieces.
    QTRY_COMPARE_WITH_TIMEOUT(m_view->blocks().size(), 5, wait_ms);
    QCOMPARE(m_view->blocks().mid(1), (QList<QByteArray>{"0", "1", "2", "3"}));
}

void test_messages::too_long_and_badly_encoded_data()
{
    QTest::addColumn<zr_framing>("framing");
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QList<QByteArray>>("messages");
    QTest::addColumn<int>("dropped");

    const QByteArray long_payload(40, 'L');
    // 40 bytes exceed the limit of 16, so the line is dropped as one message. The hunt must find
    // its "\n" for "ok" to come out whole.
    QTest::newRow("lines too long") << framing_of(zr_framing_kind::lines, 16)
                                    << long_payload + "\nok\n" << QList<QByteArray>{"ok"} << 1;
    // 5000 bytes are over 300 times the limit, yet the expected count is 1: what is dropped up to
    // the next delimiter is one message.
    QTest::newRow("lines never ending, then one") << framing_of(zr_framing_kind::lines, 16)
                                                  << QByteArray(5000, 'x') + "\nok\n" << QList<QByteArray>{"ok"} << 1;
    QTest::newRow("slip too long") << framing_of(zr_framing_kind::slip, 16)
                                   << slip_bytes(long_payload) + slip_bytes("ok") << QList<QByteArray>{"ok"} << 1;
    // 0xDB must be followed by 0xDC or 0xDD; here "b" follows. The literal is split because "a"
    // and "b" are hex digits and would otherwise be read as part of the escape before them.
    QTest::newRow("slip bad escape") << framing_of(zr_framing_kind::slip)
                                     << QByteArray("\xC0" "a\xDB" "b\xC0", 5) + slip_bytes("ok")
                                     << QList<QByteArray>{"ok"} << 1;
    QTest::newRow("cobs too long") << framing_of(zr_framing_kind::cobs, 16)
                                   << cobs_bytes(long_payload) + cobs_bytes("ok") << QList<QByteArray>{"ok"} << 1;
    // Code 05 promises four bytes, but the closing zero comes after two.
    QTest::newRow("cobs code past the zero") << framing_of(zr_framing_kind::cobs)
                                             << QByteArray("\x05" "ab\0", 4) + cobs_bytes("ok")
                                             << QList<QByteArray>{"ok"} << 1;
    // 0x03E8 claims 1000 bytes: dropped; the hunt goes on at the next byte,
    // where 0xE800 claims too much as well, and then at the good message.
    QTest::newRow("length claims too much") << framing_of(zr_framing_kind::length_prefixed, 16)
                                            << QByteArray("\x03\xE8", 2) + length_bytes("ok")
                                            << QList<QByteArray>{length_bytes("ok")} << 2;
}

// A message too long or badly encoded is dropped and counted; the next good
// one still comes.
void test_messages::too_long_and_badly_encoded()
{
    VPORT_REQUIRE();
    QFETCH(zr_framing, framing);
    QFETCH(QByteArray, wire);
    QFETCH(QList<QByteArray>, messages);
    QFETCH(int, dropped);
    QVERIFY(open_device_port(framing));
    // Pieces of three bytes make the bad messages arrive in parts, so the framer has to remember
    // across reads that it is dropping one.
    for (int at = 0; at < wire.size(); at += 3)
        QVERIFY(m_dev->write(wire.mid(at, 3)));
    QTRY_COMPARE_WITH_TIMEOUT(m_view->blocks().size(), messages.size(), wait_ms);
    QCOMPARE(m_view->blocks(), messages);
    QTRY_COMPARE_WITH_TIMEOUT(m_manager->message_stats(port).messages_dropped, quint64(dropped), wait_ms);
    // Just that something was skipped; how many bytes count differs by framing and is not fixed
    // here.
    QVERIFY(m_manager->message_stats(port).bytes_skipped > 0);
}

// The new framing applies from the next byte read; the old one's partial
// message is dropped and counted; none hands over blocks again.
void test_messages::framing_changes_while_data_flows()
{
    VPORT_REQUIRE();
    QVERIFY(open_device_port(framing_of(zr_framing_kind::lines)));
    // Running total of the bytes the device has written, needed for the check after the stream: 11
    // here, 19 after the slip message of 8 bytes, 23 after "raw" and its 0xC0.
    quint64 line_bytes = 11;
    QVERIFY(m_dev->write("one\ntwo\npar"));
    QTRY_COMPARE_WITH_TIMEOUT(m_view->blocks().size(), 2, wait_ms);
    // All 11 bytes must have been read before the change, or "par" would reach the new framing
    // instead of being dropped with the old one.
    QTRY_COMPARE_WITH_TIMEOUT(m_manager->stats(port).bytes_received, quint64(11), wait_ms);

    QVERIFY(m_manager->set_framing(port, framing_of(zr_framing_kind::slip)));
    QTest::qWait(200); // the change reaches the channel's thread
    QVERIFY(m_dev->write(slip_bytes("three\n")));
    line_bytes += slip_bytes("three\n").size();
    QTRY_COMPARE_WITH_TIMEOUT(m_view->blocks().size(), 3, wait_ms);
    QCOMPARE(m_view->blocks(), (QList<QByteArray>{"one", "two", "three\n"}));
    QCOMPARE(m_manager->message_stats(port).bytes_skipped, quint64(3)); // "par"

    // A default zr_framing means no framing.
    QVERIFY(m_manager->set_framing(port, zr_framing()));
    QTest::qWait(200);
    QVERIFY(m_dev->write(QByteArray("raw\xC0", 4)));
    line_bytes += 4;
    QTRY_COMPARE_WITH_TIMEOUT(m_view->blocks().size(), 4, wait_ms);
    QCOMPARE(m_view->blocks().last(), QByteArray("raw\xC0", 4));
    // Still "one", "two" and "three\n": a block handed over without framing is not counted as a
    // message.
    QCOMPARE(m_manager->message_stats(port).messages_received, quint64(3));

    // Changes while a stream flows: every line arrives whole, none twice.
    QVERIFY(m_manager->set_framing(port, framing_of(zr_framing_kind::lines)));
    QTest::qWait(200);
    // From here on the view holds just the stream's lines, while the manager's counters keep
    // running from before.
    m_view->clear();
    QByteArray stream;
    QList<QByteArray> lines;
    for (int i = 0; i < 3000; ++i) {
        lines << "line " + QByteArray::number(i);
        stream += lines.last() + "\n";
    }
    zr_test::background_writer writer(*m_dev, stream);
    zr_framing crlf_or_lf = framing_of(zr_framing_kind::lines);
    // At most 20 changes, fewer if the writer is done sooner; the limits of 20 below rest on this
    // number.
    for (int i = 0; i < 20 && !writer.finished(); ++i) {
        crlf_or_lf.strip_delimiter = i % 2 == 1; // alternating: the delimiter kept or not
        QVERIFY(m_manager->set_framing(port, crlf_or_lf));
        QTest::qWait(5);
    }
    QTRY_VERIFY_WITH_TIMEOUT(writer.finished(), wait_ms);
    QVERIFY(writer.succeeded());
    // All of the stream must have been read before the blocks are judged: 23 bytes from before
    // plus the stream.
    QTRY_COMPARE_WITH_TIMEOUT(m_manager->stats(port).bytes_received, line_bytes + quint64(stream.size()), wait_ms);
    QTest::qWait(200);
    const zr_message_stats s = m_manager->message_stats(port);
    // Every line comes once, in order; where a change cut one, its head is
    // dropped with the old framing and its tail is the new one's first message.
    int next = 0;
    int tails = 0;
    const QList<QByteArray> blocks = m_view->blocks();
    // Taken by value because the delimiter is cut off: depending on the framing in force, a block
    // has it or not.
    for (QByteArray b : blocks) {
        if (b.endsWith('\n'))
            b.chop(1);
        while (next < lines.size() && lines[next] != b && !lines[next].endsWith(b))
            ++next;
        // Lines already matched are never looked at again, so a block that comes twice or out of
        // order runs off the end of the list and fails here.
        QVERIFY2(next < lines.size(), b.constData());
        if (lines[next] != b)
            ++tails;
        ++next;
    }
    // One change can cut no more than one line.
    QVERIFY(tails <= 20);
    QVERIFY(m_view->blocks().size() >= 3000 - 20);
    // The counter also holds the three messages from before the view was cleared.
    QCOMPARE(quint64(m_view->blocks().size()), s.messages_received - 3);
}

void test_messages::bad_framing_is_refused_data()
{
    QTest::addColumn<zr_framing>("framing");
    // Starts from a framing that is otherwise in order and spoils one setting, so that the refusal
    // can be put down to that setting.
    auto with = [](zr_framing_kind kind, auto change) {
        zr_framing f = framing_of(kind);
        change(f);
        return f;
    };
    using K = zr_framing_kind;
    QTest::newRow("empty delimiter") << with(K::lines, [](zr_framing& f) { f.delimiter.clear(); });
    for (int bytes : {0, 3, 8, -2})
        QTest::addRow("length_bytes %d", bytes) << with(K::length_prefixed, [bytes](zr_framing& f) { f.length_bytes = bytes; });
    QTest::newRow("huge adjust") << with(K::length_prefixed, [](zr_framing& f) { f.length_adjust = 1 << 30; });
    QTest::newRow("adjust before the field") << with(K::length_prefixed, [](zr_framing& f) { f.length_adjust = -3; });
    QTest::newRow("negative offset") << with(K::length_prefixed, [](zr_framing& f) { f.length_offset = -1; });
    // The size limit has to be positive for each of the five kinds, which gives ten rows.
    for (K kind : {K::lines, K::slip, K::cobs, K::length_prefixed, K::idle_gap})
        for (int max : {0, -1})
            QTest::addRow("kind %d, max %d", int(kind), max) << with(kind, [max](zr_framing& f) { f.max_message_bytes = max; });
    QTest::newRow("negative gap") << with(K::idle_gap, [](zr_framing& f) { f.gap_us = -1; });
    // No change is needed here: the kind itself is the bad value.
    QTest::newRow("unknown kind") << with(K(42), [](zr_framing&) {});
}

// Invalid framing is refused and changes nothing, before and after open.
void test_messages::bad_framing_is_refused()
{
    QFETCH(zr_framing, framing);
    const QString name = QStringLiteral("loop://badframing");
    QVERIFY(!m_manager->set_framing(name, framing));
    // A refused framing must not leave the name known to the manager either: request() answers 0,
    // as for a name it has never heard of.
    QCOMPARE(m_manager->request(name, "x", 1000, [](quint64, zr_reply_status, QSharedPointer<QByteArray>) {}),
             quint64(0)); // not registered
    QVERIFY(open_loop_port(name, framing_of(zr_framing_kind::lines)));
    QVERIFY(!m_manager->set_framing(name, framing));
    QVERIFY(m_manager->send_message(name, "still lines"));
    QTRY_COMPARE_WITH_TIMEOUT(m_view->blocks().size(), 1, wait_ms);
    QCOMPARE(m_view->blocks().first(), QByteArray("still lines"));
}

// Framing is refused for a port open in frame mode; framing kept from before
// is not applied there and port_error says so once.
void test_messages::frame_mode_takes_no_framing()
{
    const QString name = QStringLiteral("loop://frames");
    // Accepted, because the port is not open yet and its mode is not known.
    QVERIFY(m_manager->set_framing(name, framing_of(zr_framing_kind::lines)));
    // The 0 selects frame mode.
    tagSerialParam param = zr_test::make_param(name, 0);
    QCOMPARE(m_manager->open(param), 0);
    // Waits for both the state and the error; the next check fixes their order, open first.
    QTRY_COMPARE_WITH_TIMEOUT(m_log->trace(name, {"state", "error"}).size(), 2, wait_ms);
    QCOMPARE(m_log->trace(name, {"state", "error"}).first(), QStringLiteral("state 0"));
    QVERIFY(!m_manager->set_framing(name, framing_of(zr_framing_kind::slip)));
    QVERIFY(!m_manager->send_message(name, "x"));
    QCOMPARE(m_manager->request(name, "x", 1000, [](quint64, zr_reply_status, QSharedPointer<QByteArray>) {}),
             quint64(0));
    // Time for a second error to show up: the refused calls above must not report one.
    QTest::qWait(200);
    QCOMPARE(m_log->trace(name, {"error"}).size(), 1);
}

void test_messages::send_message_frames_the_payload_data()
{
    QTest::addColumn<zr_framing>("framing");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("wire");
    zr_framing crlf = framing_of(zr_framing_kind::lines);
    crlf.delimiter = "\r\n";
    const QByteArray all = every_byte_value(7);
    QTest::newRow("lines") << crlf << QByteArray("AT") << QByteArray("AT\r\n");
    QTest::newRow("slip") << framing_of(zr_framing_kind::slip) << all << slip_bytes(all);
    QTest::newRow("cobs") << framing_of(zr_framing_kind::cobs) << all << cobs_bytes(all);
    QTest::newRow("length_prefixed") << framing_of(zr_framing_kind::length_prefixed) << all << length_bytes(all);
    // This framing adds nothing to the line: silence alone separates the messages.
    QTest::newRow("idle_gap") << framing_of(zr_framing_kind::idle_gap) << all << all;
}

// The device reads the payload framed; sends from a worker thread as well.
void test_messages::send_message_frames_the_payload()
{
    VPORT_REQUIRE();
    QFETCH(zr_framing, framing);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, wire);
    QVERIFY(open_device_port(framing));
    QVERIFY(m_manager->send_message(port, payload));
    // The length comes from the encoding put together by hand, so the manager's own encoder is
    // checked against an independent one.
    QCOMPARE(m_dev->read_exact(wire.size(), wait_ms), wire);
    std::thread worker([&] { m_manager->send_message(port, payload); });
    // Joined at once, so payload and port are not used by the thread beyond this point. Its result
    // is not looked at; the count of two messages sent shows that the send was taken.
    worker.join();
    QTRY_COMPARE_WITH_TIMEOUT(m_manager->message_stats(port).messages_sent, quint64(2), wait_ms);
    QCOMPARE(m_dev->read_exact(wire.size(), wait_ms), wire);
    // Counts bytes as they go on the line, framing included: for "AT" that is twice four.
    QTRY_COMPARE_WITH_TIMEOUT(m_manager->stats(port).bytes_sent, quint64(2 * wire.size()), wait_ms);
    QVERIFY(!m_manager->send_message(QStringLiteral("ttyUSB9"), payload));
}

void test_messages::requests_are_answered_in_order_data()
{
    QTest::addColumn<bool>("with_callback");
    QTest::newRow("signal") << false;
    QTest::newRow("callback") << true;
}

// A device answers each request; messages before a request are data, and
// the replies are not.
void test_messages::requests_are_answered_in_order()
{
    VPORT_REQUIRE();
    QFETCH(bool, with_callback);
    // The reply must find its way to the request whether data goes out by signal or by a callback
    // given to open().
    QVERIFY(open_device_port(framing_of(zr_framing_kind::lines), with_callback));
    QVERIFY(m_dev->write("hello\n"));
    QTRY_COMPARE_WITH_TIMEOUT(m_view->blocks().size(), 1, wait_ms);

    reply_log log;
    QList<quint64> ids;
    log.inside_request = true;
    for (const char* q : {"q1", "q2", "q3"})
        ids << m_manager->request(port, q, wait_ms, log.callback());
    log.inside_request = false;
    // Ids are handed out in the order of the calls, one apart; 0 is kept for "not taken".
    QCOMPARE(ids, (QList<quint64>{ids[0], ids[0] + 1, ids[0] + 2}));
    QVERIFY(ids[0] > 0);
    // One at a time: the second goes out only once the first is answered.
    for (int i = 1; i <= 3; ++i) {
        QCOMPARE(m_dev->read_exact(3, wait_ms), "q" + QByteArray::number(i) + "\n");
        // 150 ms of silence shows that the next question is held back until this one is answered.
        QCOMPARE(m_dev->read(150), QByteArray());
        QVERIFY(m_dev->write("r" + QByteArray::number(i) + "\n"));
        QTRY_COMPARE_WITH_TIMEOUT(log.entries.size(), i, wait_ms);
    }
    QVERIFY(!log.ran_inside_request);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(log.entries[i].id, ids[i]);
        QCOMPARE(log.entries[i].status, int(zr_reply_ok));
        QCOMPARE(log.entries[i].reply, "r" + QByteArray::number(i + 1));
    }
    QVERIFY(m_dev->write("after\n"));
    QTRY_COMPARE_WITH_TIMEOUT(m_view->blocks().size(), 2, wait_ms);
    // The three replies must be missing here: each went to its own request alone.
    QCOMPARE(m_view->blocks(), (QList<QByteArray>{"hello", "after"}));
    const zr_message_stats s = m_manager->message_stats(port);
    QCOMPARE(s.requests_completed, quint64(3));
    QCOMPARE(s.messages_sent, quint64(3));
    // Replies count as received messages too: "hello", r1 to r3 and "after".
    QCOMPARE(s.messages_received, quint64(5));
}

void test_messages::thousand_requests_in_a_row_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("chained"); // each request made in the previous one's callback
    // idle_gap is left out; the four kinds here mark the end of a message in the bytes themselves.
    // With the two ways of asking this makes eight rows.
    for (zr_framing_kind kind : {zr_framing_kind::lines, zr_framing_kind::slip, zr_framing_kind::cobs,
                                 zr_framing_kind::length_prefixed}) {
        QTest::addRow("kind %d, all at once", int(kind)) << int(kind) << false;
        QTest::addRow("kind %d, chained", int(kind)) << int(kind) << true;
    }
}

// A loop:// port answers every request with its own echo.
void test_messages::thousand_requests_in_a_row()
{
    QFETCH(int, kind);
    QFETCH(bool, chained);
    const QString name = QStringLiteral("loop://requests");
    QVERIFY(open_loop_port(name, framing_of(zr_framing_kind(kind))));
    const int count = 1000;
    QList<QByteArray> replies;
    int bad = 0;
    // A std::function rather than auto, since the callback calls it again for the next request.
    std::function<void(int)> ask = [&](int i) {
        const QByteArray payload = "request " + QByteArray::number(i);
        // A length-prefixed message is handed over with its length field.
        const QByteArray echo = zr_framing_kind(kind) == zr_framing_kind::length_prefixed ? length_bytes(payload) : payload;
        // The callback runs after ask() has returned, so it takes i and echo by value; what it
        // takes by reference lives in the test function.
        const quint64 id = m_manager->request(name, payload, wait_ms,
            [&, i, echo](quint64, zr_reply_status status, QSharedPointer<QByteArray> reply) {
                if (status != zr_reply_ok || !reply || *reply != echo)
                    ++bad;
                // Something is added even for a failed request, so the wait below ends and the
                // failure shows in bad.
                replies << (reply ? *reply : QByteArray());
                if (chained && i + 1 < count)
                    ask(i + 1);
            });
        // With id 0 no callback will come, so the failure has to be noted here.
        if (id == 0)
            ++bad;
    };
    if (chained) {
        ask(0);
    } else {
        // The whole thousand is queued at once; each waits its turn behind the ones before it.
        for (int i = 0; i < count; ++i)
            ask(i);
    }
    QTRY_COMPARE_WITH_TIMEOUT(replies.size(), count, 120000);
    QCOMPARE(bad, 0);
    QCOMPARE(m_manager->message_stats(name).requests_completed, quint64(count));
    // No echo may slip through as data, not even between two requests.
    QCOMPARE(m_view->blocks().size(), 0);
}

// No reply in time: timeout, and the reply that comes afterwards is data.
void test_messages::timeout_and_late_reply()
{
    VPORT_REQUIRE();
    QVERIFY(open_device_port(framing_of(zr_framing_kind::slip)));
    reply_log log;
    QElapsedTimer clock;
    // Started before the request, so the time measured cannot be shorter than the request's own;
    // the check below still allows 10 ms for timer rounding.
    clock.start();
    const quint64 id = m_manager->request(port, "ping", 300, log.callback());
    QVERIFY(id > 0);
    // Reading the request off the line first shows that it was sent, so the timeout is for a
    // missing reply and not for a request that never went out.
    QCOMPARE(m_dev->read_exact(6, wait_ms), slip_bytes("ping"));
    QTRY_COMPARE_WITH_TIMEOUT(log.entries.size(), 1, wait_ms);
    QVERIFY(clock.elapsed() >= 290);
    QCOMPARE(log.entries[0].id, id);
    QCOMPARE(log.entries[0].status, int(zr_reply_timeout));
    QVERIFY(!log.entries[0].has_reply);
    QVERIFY(m_dev->write(slip_bytes("pong")));
    QTRY_COMPARE_WITH_TIMEOUT(m_view->blocks().size(), 1, wait_ms);
    QCOMPARE(m_view->blocks().at(0), QByteArray("pong"));
    // The late reply must not call the callback a second time.
    QCOMPARE(log.entries.size(), 1);
    const zr_message_stats s = m_manager->message_stats(port);
    QCOMPARE(s.requests_timed_out, quint64(1));
    QCOMPARE(s.requests_completed, quint64(0));
}

void test_messages::pending_requests_end_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("status");
    QTest::newRow("close") << "close" << int(zr_reply_closed);
    QTest::newRow("reopen") << "reopen" << int(zr_reply_closed);
    QTest::newRow("device lost") << "unplug" << int(zr_reply_lost);
    QTest::newRow("manager's end") << "uninstance" << int(zr_reply_closed);
}

// Close, a replacing open, loss or the manager's end: every pending request
// ends once, in order, with the status, without a reply.
void test_messages::pending_requests_end()
{
    VPORT_REQUIRE();
    QFETCH(QString, how);
    QFETCH(int, status);
    QVERIFY(open_device_port(framing_of(zr_framing_kind::cobs)));
    reply_log log;
    // The 60 s limit is longer than wait_ms, so a timeout cannot be what ends these requests while
    // the test is waiting.
    const quint64 first = m_manager->request(port, "a", 60000, log.callback());
    const quint64 second = m_manager->request(port, "b", 60000, log.callback());
    // Once "a" has been read, the first request is on the line and the second still waits behind
    // it, so both situations are covered when the port goes away.
    QCOMPARE(m_dev->read_exact(3, wait_ms), cobs_bytes("a"));
    if (how == "close") {
        QCOMPARE(m_manager->close(port), 0);
    } else if (how == "reopen") {
        tagSerialParam param = zr_test::make_param(port);
        QCOMPARE(m_manager->open(param), 0);
    } else if (how == "unplug") {
        m_dev->unplug();
    } else {
        zr_singleton<zr_serial_manager>::uninstance();
        // The old pointer must not be used again; the code below works with the log alone.
        m_manager = nullptr;
    }
    QTRY_COMPARE_WITH_TIMEOUT(log.entries.size(), 2, wait_ms);
    QCOMPARE(log.entries[0].id, first);
    QCOMPARE(log.entries[1].id, second);
    for (const reply_log::entry& e : qAsConst(log.entries)) {
        QCOMPARE(e.status, status);
        QVERIFY(!e.has_reply);
    }
    // Time for a second ending of the same request to show up.
    QTest::qWait(200);
    QCOMPARE(log.entries.size(), 2);
}

// Unknown names and ports without framing take no request; a request that
// cannot go out is refused, never inside request().
void test_messages::requests_refused_or_not_taken()
{
    reply_log log;
    const QString name = QStringLiteral("loop://refusals");
    // A request answered with 0 must not run its callback either: the log is checked for exactly
    // three entries later on.
    QCOMPARE(m_manager->request(name, "x", 1000, log.callback()), quint64(0));
    QVERIFY(open_loop_port(name, zr_framing()));
    QCOMPARE(m_manager->request(name, "x", 1000, log.callback()), quint64(0));
    QVERIFY(m_manager->set_framing(name, framing_of(zr_framing_kind::slip)));
    log.inside_request = true;
    // An empty payload and a timeout of 0 are refused, yet they still get an id, and the refusal
    // arrives through the callback after request() has returned.
    const quint64 empty = m_manager->request(name, QByteArray(), 1000, log.callback());
    const quint64 no_time = m_manager->request(name, "x", 0, log.callback());
    const quint64 fine = m_manager->request(name, "x", wait_ms, log.callback());
    log.inside_request = false;
    QVERIFY(empty > 0 && no_time > empty && fine > no_time);
    QTRY_COMPARE_WITH_TIMEOUT(log.entries.size(), 3, wait_ms);
    QVERIFY(!log.ran_inside_request);
    QCOMPARE(log.entries[0].status, int(zr_reply_refused));
    QCOMPARE(log.entries[1].status, int(zr_reply_refused));
    QCOMPARE(log.entries[2].status, int(zr_reply_ok));
    QCOMPARE(log.entries[2].reply, QByteArray("x"));
    // Refused requests leave the port as it was: no state but the first open.
    QCOMPARE(m_log->trace(name, {"state"}), QStringList{"state 0"});
    QCOMPARE(log.entries.size(), 3);
    QCOMPARE(m_manager->close(name), 0);
    QCOMPARE(m_manager->request(name, "x", 1000, log.callback()), quint64(0));
}

void test_messages::callback_may_end_everything_data()
{
    QTest::addColumn<bool>("answered");
    QTest::addColumn<QString>("then");
    for (bool answered : {true, false})
        for (const char* then : {"close", "reopen", "uninstance"})
            QTest::addRow("%s, then %s", answered ? "reply" : "timeout", then) << answered << QString(then);
}

// A reply callback that closes or reopens its port or releases the manager,
// from a reply or a timeout: the requests behind it end once each, nothing
// runs on what is gone.
void test_messages::callback_may_end_everything()
{
    VPORT_REQUIRE();
    QFETCH(bool, answered);
    QFETCH(QString, then);
    QVERIFY(open_device_port(framing_of(zr_framing_kind::lines)));
    reply_log behind;
    int first_calls = 0;
    // When the device is to stay silent, 200 ms brings the timeout about quickly; otherwise the
    // limit is long enough for the reply to win.
    m_manager->request(port, "first", answered ? wait_ms : 200,
                       [&](quint64, zr_reply_status, QSharedPointer<QByteArray>) {
                           ++first_calls;
                           if (then == "close") {
                               m_manager->close(port);
                           } else if (then == "reopen") {
                               tagSerialParam param = zr_test::make_param(port);
                               m_manager->open(param);
                           } else {
                               zr_singleton<zr_serial_manager>::uninstance();
                               m_manager = nullptr;
                           }
                       });
    // Has to be made before the first callback runs, since in the uninstance rows that callback
    // sets m_manager to null.
    m_manager->request(port, "second", wait_ms, behind.callback());
    QCOMPARE(m_dev->read_exact(6, wait_ms), QByteArray("first\n"));
    if (answered)
        QVERIFY(m_dev->write("reply\n"));
    QTRY_COMPARE_WITH_TIMEOUT(first_calls, 1, wait_ms);
    // The second one went out when the first ended, and then ended as closed.
    QTRY_COMPARE_WITH_TIMEOUT(behind.entries.size(), 1, wait_ms);
    // Its own limit is wait_ms, so an end by timeout would show as another status than closed.
    QCOMPARE(behind.entries[0].status, int(zr_reply_closed));
    // Time for a second call of either callback, or for something still running on the released
    // port, to show up.
    QTest::qWait(300);
    QCOMPARE(first_calls, 1);
    QCOMPARE(behind.entries.size(), 1);
}

VPORT_TEST_MAIN(test_messages)

#include "test_messages.moc"
