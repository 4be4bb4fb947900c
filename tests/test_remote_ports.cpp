// SPDX-License-Identifier: MIT
// Network port names through the public API: a real ser2net on 127.0.0.1
// whose device is a virtual port played by the test, and small TCP
// servers of the test for servers that misbehave.
#include "health_support.h"
#include "zr_host_recorders.h"
#include "zr_network_fixtures.h"
#include "zr_port_fixture.h"
#include "zr_ser2net.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <cstring>
#include <iterator>
#include <memory>

using namespace zr_health;
using zr_test::every_byte_value;
using zr_test::data_log;
using zr_test::silent_server;

namespace {

// These limits bound polling waits, not fixed delays: the QTRY macros go on as soon as their
// condition holds, so a generous value costs time only when a row fails.
constexpr int open_timeout_ms = 20000;
constexpr int silent_timeout_ms = 15000; // a server that never answers
constexpr int wait_ms = 20000;           // generous: shared machines
constexpr int restore_timeout_ms = 30000; // over the 5 s reconnect period

// Words whose bytes are mostly 0xFF, the telnet layer's escape.
struct frame_case
{
    quint8 user_byte;
    quint16 words[8];
};

// 0xFFFF puts two escape bytes side by side, while 0xFF00 and 0x00FF put a single one next to a
// plain byte, so both runs and lone escapes occur. The order matters: frames_both_ways() matches
// received frames to these rows by index.
const frame_case frame_cases[] = {
    {0xFF, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
    {0xFE, {0xFFFF, 0xFF00, 0x00FF, 0xFFFF, 0x1234, 0xFFFF, 0xFEFF, 0xFFFE}},
    {0xFF, {0x0000, 0x00FF, 0xFF00, 0x0001, 0xFFFF, 0x8000, 0x7FFF, 0xFF01}},
    {0x00, {0xFFFF, 0x0000, 0xFFFF, 0x0000, 0xFFFF, 0x0000, 0xFFFF, 0x0000}},
};

// Joins the line form of each case in table order and repeats the whole table rounds times. The
// result serves twice: as what the device must read when the host sends records, and as what the
// device writes for the host to parse.
QByteArray frame_cases_on_the_line(int rounds)
{
    QByteArray out;
    for (int r = 0; r < rounds; ++r)
        for (const frame_case& c : frame_cases)
            out += zr_test::frame_line(c.user_byte, c.words);
    return out;
}

// A port on 127.0.0.1 that was free a moment ago.
quint16 unused_port()
{
    // Listening on port 0 lets the system choose a number. The probe closes as the function
    // returns, after the number was read, so a connection there is refused unless another program
    // takes the port meanwhile. A failed listen gives 0, which the caller checks.
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

} // namespace

// Each row runs between init() and cleanup(), which Qt Test calls once per data row. The row's tag
// is more than a label: row_name() turns its prefix into the address to open, so renaming a row
// can change which server side it tests. A test then drives the manager at one end and m_device at
// the other, with ser2net between them, and reads state changes, errors and losses from m_log and
// received data from m_sink or m_callback_bytes.
class test_remote_ports : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void open_network_name_data();
    void open_network_name();
    void open_fails_data();
    void open_fails();
    void malformed_name_data();
    void malformed_name();
    void raw_data_both_ways_data();
    void raw_data_both_ways();
    void frames_both_ways_data();
    void frames_both_ways();
    void settings_reach_the_device_data();
    void settings_reach_the_device();
    void close_during_connect_data();
    void close_during_connect();
    void server_restarted_data();
    void server_restarted();
    void stats_count_data_bytes_data();
    void stats_count_data_bytes();
    void line_control_over_rfc2217();

private:
    QString row_name() const;
    void open_port(const QString& name, int raw_mode, bool with_callback = false);

    // Valid only between init() and cleanup(); the singleton owns the object, so it is not deleted
    // through this pointer.
    zr_serial_manager* m_manager = nullptr;
    std::unique_ptr<event_log> m_log;
    std::unique_ptr<data_log> m_sink;
    // Declared before m_server so that, even without cleanup(), the server is destroyed first and
    // the device it has open goes last.
    std::unique_ptr<vport::device> m_device;
    std::unique_ptr<zr_test::ser2net_server> m_server;
    // Filled only by the callback that open_port() installs; emptied in init() so that no bytes
    // carry over from the row before.
    QByteArray m_callback_bytes;
    // Counts up with each init(), giving ttyRMT0, ttyRMT1 and so on, so no two rows of a run share
    // a device name.
    int m_serial = 0;
};

// Every function gets a fresh manager, device and server.
void test_remote_ports::init()
{
    VPORT_REQUIRE();
    SER2NET_REQUIRE();
    m_manager = zr_singleton<zr_serial_manager>::instance();
    m_log = std::make_unique<event_log>(m_manager);
    m_sink = std::make_unique<data_log>(m_manager);
    m_callback_bytes.clear();
    QString why;
    // Starts device and server together and fills both pointers. When this check fails, Qt Test
    // does not run the row's body, so the tests can use both without checking them.
    QVERIFY2(zr_test::start_ser2net(QStringLiteral("ttyRMT%1").arg(m_serial++), &m_device, &m_server, &why),
             qPrintable(why));
}

// Takes things down in the reverse order of their dependence: the logs before the manager they
// were built on, then the server before the device it serves.
void test_remote_ports::cleanup()
{
    // Must come first, because it needs the server object that is released further down.
    zr_test::report_if_failed(m_server.get());
    m_log.reset();
    m_sink.reset();
    zr_singleton<zr_serial_manager>::uninstance();
    m_manager = nullptr;
    m_server.reset();
    m_device.reset();
}

// Rows tagged "rfc2217 ...", "tcp ..." or "socket ...".
QString test_remote_ports::row_name() const
{
    const QByteArray tag = QTest::currentDataTag();
    if (tag.startsWith("rfc2217"))
        return m_server->rfc2217_name();
    // Any tag that does not start with "rfc2217" ends up at the raw port. For "socket" rows only
    // the scheme is swapped; host and port stay the same, so both spellings must lead to the same
    // service.
    const QString raw = m_server->raw_name();
    return tag.startsWith("socket") ? QString(raw).replace(QStringLiteral("tcp://"), QStringLiteral("socket://")) : raw;
}

// Opens the port and waits for the outcome. A failed check returns only from this helper, not from
// the test that called it, so callers wrap the call in CHECKED.
void test_remote_ports::open_port(const QString& name, int raw_mode, bool with_callback)
{
    tagSerialParam param = zr_test::make_param(name, raw_mode);
    param.baud_rate = 115200;
    // Passed on only when with_callback is set; otherwise a null pointer goes in and received data
    // is expected in m_sink instead.
    const zr_serial_manager::data_callback callback = [this](const QString&, QSharedPointer<QByteArray> block) {
        m_callback_bytes += *block;
    };
    QString why;
    QVERIFY2(zr_test::open_port(m_manager, param, &why, with_callback ? &callback : nullptr, open_timeout_ms),
             qPrintable(why));
    // The number in a state entry is the reported state: 0 SerialNoError, 1 SerialNotFound, 2
    // SerialOpenFailed, 3 SerialClosed. Exactly one 0 is wanted, and the whole trace and the error
    // reasons are printed otherwise.
    QVERIFY2(m_log->count(name, "state 0") == 1,
             qPrintable(m_log->trace(name).join(", ") + " " + m_log->reasons(name, "error").join("; ")));
}

void test_remote_ports::open_network_name_data()
{
    // 1 hands over bytes as they come, 0 has the manager split them into frames.
    QTest::addColumn<int>("raw_mode");
    QTest::newRow("rfc2217 raw mode") << 1;
    QTest::newRow("rfc2217 frame mode") << 0;
    QTest::newRow("tcp raw mode") << 1;
    QTest::newRow("socket raw mode") << 1;
}

// Registered at once, no system listing involved, open once connected.
void test_remote_ports::open_network_name()
{
    QFETCH(int, raw_mode);
    const QString name = row_name();
    tagSerialParam param = zr_test::make_param(name, raw_mode);
    // A result of 0 means the open was accepted, not that the connection stands. The name must be
    // registered right away, so the next line checks it without waiting.
    QCOMPARE(m_manager->open(param), 0);
    QVERIFY(m_manager->getcomNames().contains(name));
    // Waits for any state rather than for success, so a failed open ends the wait at once and the
    // comparison below shows which state came instead.
    QTRY_VERIFY_WITH_TIMEOUT(!m_log->trace(name, {"state"}).isEmpty(), open_timeout_ms);
    QCOMPARE(m_log->trace(name, {"state"}), QStringList{"state 0"});
    QVERIFY(m_log->reasons(name, "error").isEmpty());
    QVERIFY(m_manager->stats(name).open);
    for (const zr_port_info& info : m_manager->available_ports())
        QVERIFY(info.name != name);

    // No wait follows the close: the name must be gone and the closed state logged by the time
    // close() returns.
    QCOMPARE(m_manager->close(name), 0);
    QVERIFY(!m_manager->getcomNames().contains(name));
    QCOMPARE(m_log->trace(name, {"state"}), (QStringList{"state 0", "state 3"}));
}

// The tag chooses the scheme and the server column chooses the situation: "none" is a port without
// a listener, "silent" a server that accepts and says nothing, "busy" a ser2net whose device is
// already held.
void test_remote_ports::open_fails_data()
{
    // Which server the name points at and a part of the reason.
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("reason_part");
    QTest::newRow("rfc2217 nothing listening") << "none" << "refused";
    QTest::newRow("tcp nothing listening") << "none" << "refused";
    QTest::newRow("rfc2217 accepts, then silent") << "silent" << "";
    QTest::newRow("rfc2217 second client, same accepter") << "busy" << "in use";
    QTest::newRow("tcp second client, other accepter on the device") << "busy" << "in use";
}

// SerialOpenFailed, then port_error with the reason (over raw TCP after
// SerialNoError: the refusal comes once connected); the refusal text of
// ser2net never arrives as data.
void test_remote_ports::open_fails()
{
    QFETCH(QString, server);
    QFETCH(QString, reason_part);
    const bool rfc2217 = QByteArray(QTest::currentDataTag()).startsWith("rfc2217");
    // Both helpers are declared outside the branches because they must live until the last check.
    // If the first client were destroyed early, the device would be free and the refusal would not
    // come.
    std::unique_ptr<silent_server> silent;
    QTcpSocket first;
    QString name;
    int timeout = wait_ms;
    if (server == "none") {
        const quint16 port = unused_port();
        QVERIFY(port);
        name = QStringLiteral("%1://127.0.0.1:%2").arg(rfc2217 ? "rfc2217" : "tcp").arg(port);
    } else if (server == "silent") {
        silent = std::make_unique<silent_server>();
        name = QStringLiteral("rfc2217://127.0.0.1:%1").arg(silent->port());
        timeout = silent_timeout_ms;
    } else {
        // Another client holds the device; ser2net greets it with telnet
        // options, so once they arrive it has taken the connection.
        first.connectToHost(QHostAddress::LocalHost, m_server->rfc2217_port());
        QVERIFY(first.waitForConnected(wait_ms));
        QTRY_VERIFY_WITH_TIMEOUT(first.bytesAvailable() > 0, wait_ms);
        name = row_name();
    }
    tagSerialParam param = zr_test::make_param(name);
    QCOMPARE(m_manager->open(param), 0);
    QVERIFY(m_manager->getcomNames().contains(name));
    // Waits for the error, the last entry expected, so the full sequence can be compared right
    // after it.
    QTRY_VERIFY_WITH_TIMEOUT(!m_log->reasons(name, "error").isEmpty(), timeout);
    // A raw server that took the connection refuses after the open was
    // reported: the open is taken back.
    const QStringList failed = !rfc2217 && server == "busy" ? QStringList{"state 0", "state 2", "error"}
                                                           : QStringList{"state 2", "error"};
    QCOMPARE(m_log->trace(name, {"state", "error"}), failed);
    const QString reason = m_log->reasons(name, "error").first();
    QVERIFY(!reason.isEmpty());
    QVERIFY2(reason.contains(reason_part, Qt::CaseInsensitive), qPrintable(reason));
    QVERIFY(!m_manager->stats(name).open);
    // One accepted connection means the failed open was not tried again behind the caller's back.
    if (silent)
        QCOMPARE(silent->accepted, 1);

    QTest::qWait(1000); // nothing trails the failure
    // The filter now includes losses and restores as well: a failed open must not be treated as a
    // lost device.
    QCOMPARE(m_log->trace(name, {"state", "error", "lost", "restored"}), failed);
    QVERIFY(m_sink->bytes().isEmpty());
    // The refusal text must be missing from the receive counter too, not only from the delivered
    // data.
    QCOMPARE(m_manager->stats(name).bytes_received, quint64(0));
}

// The name column is opened directly and row_name() is not called, so unlike elsewhere the tags
// here are plain descriptions.
void test_remote_ports::malformed_name_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("no host or port") << "rfc2217://";
    QTest::newRow("no port") << "tcp://127.0.0.1";
    QTest::newRow("empty port") << "tcp://127.0.0.1:";
    QTest::newRow("port 0") << "tcp://127.0.0.1:0";
    // TCP port numbers end at 65535.
    QTest::newRow("port too large") << "tcp://127.0.0.1:99999";
    QTest::newRow("port not a number") << "rfc2217://127.0.0.1:http";
    QTest::newRow("no host") << "socket://:2000";
}

// Either refused at once (-1, SerialNotFound, not registered) or registered
// and failed (0, SerialOpenFailed, port_error); never open, never a crash.
void test_remote_ports::malformed_name()
{
    QFETCH(QString, name);
    tagSerialParam param = zr_test::make_param(name);
    const int code = m_manager->open(param);
    // The refusal is complete when open() returns: the state is already logged and there is no
    // registered name to close, so the row ends here.
    if (code == -1) {
        QCOMPARE(m_log->trace(name, {"state"}), QStringList{"state 1"});
        QVERIFY(!m_manager->getcomNames().contains(name));
        return;
    }
    QCOMPARE(code, 0);
    QVERIFY(m_manager->getcomNames().contains(name));
    QTRY_VERIFY_WITH_TIMEOUT(!m_log->reasons(name, "error").isEmpty(), wait_ms);
    QCOMPARE(m_log->trace(name, {"state", "error"}), (QStringList{"state 2", "error"}));
    QVERIFY(!m_manager->stats(name).open);
    // A failed open leaves the name registered, so closing it still succeeds.
    QCOMPARE(m_manager->close(name), 0);
}

void test_remote_ports::raw_data_both_ways_data()
{
    QTest::addColumn<bool>("with_callback");
    QTest::newRow("rfc2217 signal") << false;
    QTest::newRow("rfc2217 callback") << true;
    QTest::newRow("tcp signal") << false;
    QTest::newRow("tcp callback") << true;
}

// All 256 byte values both ways, byte-exact.
void test_remote_ports::raw_data_both_ways()
{
    QFETCH(bool, with_callback);
    const QString name = row_name();
    CHECKED(open_port(name, 1, with_callback));
    // The same bytes are used in both directions, so both comparisons share one expected value.
    const QByteArray bytes = every_byte_value(16);

    // Starts reading before the first send. A terminal's buffer is small, and without a reader at
    // the device end a longer transfer could stall.
    zr_test::background_reader reader(*m_device, bytes.size());
    // 97 does not divide 256, so the cuts move through the byte values: they fall at 97, 194 and
    // 291, the last being 35 past a multiple of 256. The final piece is simply shorter, since
    // mid() stops at the end.
    for (int at = 0; at < bytes.size(); at += 97) // pieces that split escapes
        QVERIFY(m_manager->on_data_send(name, block(bytes.mid(at, 97))));
    // The length is awaited first and the content compared once, so a shortfall shows up as a
    // plain count and not as a dump of bytes.
    QTRY_COMPARE_WITH_TIMEOUT(reader.size(), qsizetype(bytes.size()), wait_ms);
    QCOMPARE(reader.bytes(), bytes);

    QVERIFY(m_device->write(bytes));
    // Picks the path the data should take, so the checks below read the same for both kinds of
    // row.
    const auto received = [&] { return with_callback ? m_callback_bytes : m_sink->bytes(); };
    QTRY_COMPARE_WITH_TIMEOUT(received().size(), bytes.size(), wait_ms);
    QCOMPARE(received(), bytes);
    // Data must take one path only: with a callback the signal carries nothing, and without one
    // the callback buffer stays empty.
    QVERIFY(with_callback ? m_sink->bytes().isEmpty() : m_callback_bytes.isEmpty());
    QVERIFY(m_log->reasons(name, "error").isEmpty());
    QCOMPARE(m_log->count(name, "lost"), 0);
}

void test_remote_ports::frames_both_ways_data()
{
    QTest::addColumn<bool>("with_callback");
    QTest::newRow("rfc2217 signal") << false;
    QTest::newRow("rfc2217 callback") << true;
    QTest::newRow("tcp signal") << false;
    QTest::newRow("tcp callback") << true;
}

// Frames whose bodies hold 0xFF: sent records reach the device as their
// line bytes; device frames arrive whole, or as raw blocks with a callback.
void test_remote_ports::frames_both_ways()
{
    QFETCH(bool, with_callback);
    const QString name = row_name();
    CHECKED(open_port(name, 0, with_callback));
    constexpr int rounds = 8;
    const QByteArray line = frame_cases_on_the_line(rounds);

    zr_test::background_reader reader(*m_device, line.size());
    for (int r = 0; r < rounds; ++r) {
        for (const frame_case& c : frame_cases) {
            // Each send gets a record of its own, since the manager receives a shared pointer and
            // the test must not change a record it has handed over.
            auto record = QSharedPointer<ZrSerialFrame>::create();
            // Gives the fields that are not set below a known value of zero.
            std::memset(record.data(), 0, sizeof(ZrSerialFrame));
            record->user_byte = c.user_byte;
            // Copies all eight words, 16 bytes, in the host's own byte order.
            std::memcpy(record->data, c.words, sizeof c.words);
            QVERIFY(m_manager->on_data_send(name, record));
        }
    }
    QTRY_COMPARE_WITH_TIMEOUT(reader.size(), qsizetype(line.size()), wait_ms);
    // Compared as spaced hex so that a mismatch can be read byte by byte in the failure message.
    QCOMPARE(reader.bytes().toHex(' '), line.toHex(' '));

    QVERIFY(m_device->write(line));
    // With a callback even frame mode delivers the line bytes unparsed, so the expected value is
    // the whole line and no frame may show up in m_sink.
    if (with_callback) {
        QTRY_COMPARE_WITH_TIMEOUT(m_callback_bytes.size(), line.size(), wait_ms);
        QCOMPARE(m_callback_bytes, line);
        QVERIFY(m_sink->frames().isEmpty());
    } else {
        // 8 rounds of 4 cases make 32 frames.
        const int expected = rounds * int(std::size(frame_cases));
        QTRY_COMPARE_WITH_TIMEOUT(m_sink->frames().size(), expected, wait_ms);
        for (int i = 0; i < expected; ++i) {
            // The remainder leads back to the table: frame 5 is 5 % 4 = 1, the second case in
            // round two.
            const frame_case& c = frame_cases[size_t(i) % std::size(frame_cases)];
            const ZrSerialFrame f = m_sink->frames().at(i);
            QCOMPARE(f.user_byte, c.user_byte);
            for (int w = 0; w < 8; ++w)
                QCOMPARE(f.data[w], c.words[w]);
        }
        // Zero skipped bytes and zero bad checksums show that the parser never lost its place,
        // which matching frames alone would not prove.
        const zr_port_stats s = m_manager->stats(name);
        QCOMPARE(s.frames_received, quint64(expected));
        QCOMPARE(s.frames_bad_checksum, quint64(0));
        QCOMPARE(s.bytes_skipped, quint64(0));
    }
}

void test_remote_ports::settings_reach_the_device_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("data_bits");
    // As the rows show, 0 stands for no parity, 2 for even and 3 for odd.
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("stop_bits");
    // cfgetospeed() returns a termios constant such as B19200, not the number 19200, so each row
    // carries both forms.
    QTest::addColumn<int>("speed");
    QTest::newRow("19200 8N1") << 19200 << 8 << 0 << 1 << int(B19200);
    QTest::newRow("115200 7E2") << 115200 << 7 << 2 << 2 << int(B115200);
    QTest::newRow("4800 8O2") << 4800 << 8 << 3 << 2 << int(B4800);
}

// Baud rate and stop bits as the device's terminal shows them once
// SerialNoError has come.
void test_remote_ports::settings_reach_the_device()
{
    QFETCH(int, baud);
    QFETCH(int, data_bits);
    QFETCH(int, parity);
    QFETCH(int, stop_bits);
    QFETCH(int, speed);
    const QString name = m_server->rfc2217_name();
    tagSerialParam param = zr_test::make_param(name);
    param.baud_rate = baud;
    param.data_bits = data_bits;
    param.parity = parity;
    param.stop_bits = stop_bits;
    // Opened directly because open_port() would overwrite the baud rate with 115200.
    QCOMPARE(m_manager->open(param), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!m_log->trace(name, {"state"}).isEmpty(), open_timeout_ms);
    QVERIFY2(m_log->trace(name, {"state"}) == QStringList{"state 0"},
             qPrintable(m_log->trace(name).join(", ") + " " + m_log->reasons(name, "error").join("; ")));

    // Read from the device's side of the line, so the values are those that arrived through
    // ser2net and not what the host asked for.
    termios t{};
    QVERIFY(line_view(*m_device).settings(&t));
    QCOMPARE(int(cfgetospeed(&t)), speed);
    // CSTOPB set means two stop bits, clear means one.
    QCOMPARE(bool(t.c_cflag & CSTOPB), stop_bits == 2);
}

void test_remote_ports::close_during_connect_data()
{
    // How long nothing may follow the close.
    QTest::addColumn<bool>("silent");
    QTest::addColumn<int>("quiet_ms");
    QTest::newRow("rfc2217 to ser2net") << false << 3000;
    QTest::newRow("tcp to ser2net") << false << 3000;
    // 15000 + 1000 = 16000 ms, longer than a silent server is given before the open must fail. A
    // timeout report that survived the close would fall inside this wait.
    QTest::newRow("rfc2217 to a silent server") << true << silent_timeout_ms + 1000;
}

// open() then close() at once: SerialClosed, and nothing after it.
void test_remote_ports::close_during_connect()
{
    QFETCH(bool, silent);
    QFETCH(int, quiet_ms);
    silent_server quiet;
    const QString name = silent ? QStringLiteral("rfc2217://127.0.0.1:%1").arg(quiet.port()) : row_name();
    tagSerialParam param = zr_test::make_param(name);
    QCOMPARE(m_manager->open(param), 0);
    // The event loop does not run between the two calls, so no connection result can be delivered
    // before the close.
    QCOMPARE(m_manager->close(name), 0);
    QVERIFY(!m_manager->getcomNames().contains(name));
    QTest::qWait(quiet_ms);
    // The trace is taken without a filter, so a late error or loss would fail the row as well as a
    // late state.
    QCOMPARE(m_log->trace(name), QStringList{"state 3"});
    QVERIFY(m_sink->bytes().isEmpty());

    // The server lets go of the device a moment after the close: a new
    // open gets it.
    if (silent)
        return;
    // Repeats the open until it succeeds. Only a refusal with "in use" is worth another try, and
    // only while less than wait_ms has passed; any other reason fails the test at once.
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // Each attempt is judged by its own events, so the state of the previous failure must go
        // first.
        m_log->clear();
        QCOMPARE(m_manager->open(param), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!m_log->trace(name, {"state"}).isEmpty(), open_timeout_ms);
        if (m_log->count(name, "state 0") == 1)
            break;
        const QString reason = m_log->reasons(name, "error").join("; ");
        QVERIFY2(reason.contains(QStringLiteral("in use")) && clock.elapsed() < wait_ms, qPrintable(reason));
        QTest::qWait(200);
    }
}

void test_remote_ports::server_restarted_data()
{
    QTest::addColumn<bool>("reconnect");
    QTest::newRow("rfc2217 auto-reconnect on") << true;
    QTest::newRow("rfc2217 auto-reconnect off") << false;
    QTest::newRow("tcp auto-reconnect on") << true;
    QTest::newRow("tcp auto-reconnect off") << false;
}

// A dropped connection is a lost device.
void test_remote_ports::server_restarted()
{
    QFETCH(bool, reconnect);
    const QString name = row_name();
    // Set before the open, so the choice is in place when the connection drops.
    m_manager->set_auto_reconnect(name, reconnect);
    CHECKED(open_port(name, 1));
    // Past a raw port's refusal watch: a hang-up within it is a refused open.
    if (name.startsWith(QLatin1String("tcp://")))
        QTest::qWait(1000);

    m_server->stop();
    QTRY_COMPARE_WITH_TIMEOUT(m_log->count(name, "lost"), 1, wait_ms);
    QVERIFY(!m_manager->stats(name).open);
    QString why;
    // The name still holds the old port number, so the restarted server has to listen there again
    // for a reconnect to work.
    QVERIFY2(m_server->start(&why), qPrintable(why));

    if (!reconnect) {
        // The server is back by now, so a period of 5 s passes with something to connect to;
        // staying closed is then due to the setting alone.
        QTest::qWait(8000); // past the reconnect period
        QCOMPARE(m_log->count(name, "restored"), 0);
        QVERIFY(!m_manager->stats(name).open);
        QCOMPARE(m_log->trace(name, {"state", "lost", "restored"}), (QStringList{"state 0", "lost"}));
        // Written while the port is lost and not restored, so it must not reach the host.
        QVERIFY(m_device->write("unseen"));
        QTest::qWait(500);
        QVERIFY(m_sink->bytes().isEmpty());
        return;
    }
    // 30 s leaves room for several reconnect periods of 5 s, so one failed attempt does not fail
    // the row.
    QTRY_COMPARE_WITH_TIMEOUT(m_log->count(name, "restored"), 1, restore_timeout_ms);
    // Coming back is reported as "restored" only; a second "state 0" would break this comparison.
    QCOMPARE(m_log->trace(name, {"state", "lost", "restored"}), (QStringList{"state 0", "lost", "restored"}));
    QVERIFY(m_manager->stats(name).open);
    QCOMPARE(m_manager->stats(name).reopens, quint32(1));

    // Host first: over raw TCP only a byte through shows that ser2net has
    // set the device up, and it drops what the device sent before that.
    QVERIFY(m_manager->on_data_send(name, block("ping")));
    QCOMPARE(m_device->read_exact(4, wait_ms), QByteArray("ping"));
    QVERIFY(m_device->write("back"));
    QTRY_COMPARE_WITH_TIMEOUT(m_sink->bytes(), QByteArray("back"), wait_ms);
}

void test_remote_ports::stats_count_data_bytes_data()
{
    // Qt Test wants a column before rows can be added. The test body never fetches it, since the
    // tag alone selects the server.
    QTest::addColumn<int>("unused");
    QTest::newRow("rfc2217") << 0;
    QTest::newRow("tcp") << 0;
}

// Data bytes, not the escaped bytes on the wire.
void test_remote_ports::stats_count_data_bytes()
{
    const QString name = row_name();
    CHECKED(open_port(name, 1));
    // Telnet sends a data byte of 0xFF twice, so these 3000 bytes take 6000 on an RFC 2217
    // connection. The counter must still say 3000.
    const QByteArray down(3000, char(0xFF));
    QByteArray up = every_byte_value(4);
    up += QByteArray(1000, char(0xFF));

    zr_test::background_reader reader(*m_device, up.size());
    QVERIFY(m_manager->on_data_send(name, block(up)));
    QTRY_COMPARE_WITH_TIMEOUT(reader.size(), qsizetype(up.size()), wait_ms);
    QVERIFY(m_device->write(down));
    QTRY_COMPARE_WITH_TIMEOUT(m_sink->bytes().size(), down.size(), wait_ms);

    // Polled because the device may have read the bytes before the sent counter catches up. The
    // receive counter is checked directly, as its data has already been delivered.
    QTRY_COMPARE_WITH_TIMEOUT(m_manager->stats(name).bytes_sent, quint64(up.size()), wait_ms);
    const zr_port_stats s = m_manager->stats(name);
    QVERIFY2(s.bytes_received == quint64(down.size()), qPrintable(describe(s)));
    QCOMPARE(s.bytes_queued, quint64(0));
    QVERIFY(s.last_receive_ms > 0);
    QCOMPARE(s.losses, quint32(0));
}

// ser2net leaves DTR changes of a pseudo-terminal unanswered: reported in
// bounded time, the port stays open. A break is accepted.
void test_remote_ports::line_control_over_rfc2217()
{
    const QString name = m_server->rfc2217_name();
    CHECKED(open_port(name, 1));
    // True says only that the request was taken; a refusal by the server comes later as an error
    // event.
    QVERIFY(m_manager->send_break(name, 50));
    QVERIFY(m_manager->set_dtr(name, true));
    // The break's end may be refused too; the DTR report is what must come.
    QTRY_VERIFY2_WITH_TIMEOUT(m_log->reasons(name, "error").join("; ").contains(QStringLiteral("DTR")),
                              qPrintable(m_log->reasons(name, "error").join("; ")), silent_timeout_ms);
    // A refused line control request is an error, not a lost connection: the port stays open with
    // its single "state 0".
    QVERIFY(m_manager->stats(name).open);
    QCOMPARE(m_log->count(name, "lost"), 0);
    QCOMPARE(m_log->trace(name, {"state"}), QStringList{"state 0"});

    // Sends a little data each way to show that the connection still carries it after the refusal.
    QVERIFY(m_manager->on_data_send(name, block("go")));
    QCOMPARE(m_device->read_exact(2, wait_ms), QByteArray("go"));
    QVERIFY(m_device->write("ok"));
    QTRY_COMPARE_WITH_TIMEOUT(m_sink->bytes(), QByteArray("ok"), wait_ms);
}

VPORT_TEST_MAIN(test_remote_ports)
#include "test_remote_ports.moc"
