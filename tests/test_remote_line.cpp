// SPDX-License-Identifier: MIT
// The network transport against a real ser2net whose device is a virtual
// port played by the test, plus small TCP servers of the test for the
// servers that misbehave.
#include "vport_rig.h"
#include "zr_remote_line.h"
#include "zr_ser2net.h"
#include "zr_test_support.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <vector>

using kind = zr_remote_line::kind;
// Qt Test keeps table cells as QVariant, so a column of this type needs the metatype.
// output_backs_up_data and hostile_server_data both declare one with addColumn<kind>, and their
// tests fetch it back with QFETCH.
Q_DECLARE_METATYPE(zr_remote_line::kind)

namespace {

// Handed to the line as its own limit, while wait_ms is how long the test waits. It has to stay
// the shorter of the two, so that a stuck open ends in open_failed with a reason before the test
// gives up.
constexpr int open_timeout_ms = 10000;
constexpr int wait_ms = 20000; // generous: shared machines

// A line with every signal recorded.
struct recorded_line
{
    recorded_line(kind k, quint16 port, const QString& host = QStringLiteral("127.0.0.1"))
        : line(k, host, port), opened(&line, &zr_remote_line::opened),
          failed(&line, &zr_remote_line::open_failed), taken_back(&line, &zr_remote_line::open_taken_back),
          lost(&line, &zr_remote_line::lost),
          control_failed(&line, &zr_remote_line::control_failed),
          written(&line, &zr_remote_line::bytes_written)
    {
        QObject::connect(&line, &zr_remote_line::ready_read, &line,
                         [this] { received += line.read_all(); }, Qt::DirectConnection);
    }
    // A raw line's refusal comes after opened(), taking the open back.
    QString failure() const
    {
        const QSignalSpy& said = failed.isEmpty() ? taken_back : failed;
        return said.isEmpty() ? QString() : said.first().first().toString();
    }
    bool refused() const { return !failed.isEmpty() || !taken_back.isEmpty(); }
    qint64 written_total() const
    {
        qint64 n = 0;
        for (const QList<QVariant>& args : written)
            n += args.first().toLongLong();
        return n;
    }

    zr_remote_line line;
    QSignalSpy opened;
    QSignalSpy failed;
    QSignalSpy taken_back;
    QSignalSpy lost;
    QSignalSpy control_failed;
    QSignalSpy written;
    QByteArray received;
};

// Parity is a number: 0 is none and, as the rows of settings_reach_the_device_data show, 2 is
// even, 3 is odd and 4 is space. The defaults are 9600 8N1, the very values grant_defaults()
// answers with.
zr_remote_line::settings line_settings(qint32 baud = 9600, int data = 8, int parity = 0, int stop = 1)
{
    zr_remote_line::settings s;
    s.baud_rate = baud;
    s.data_bits = data;
    s.parity = parity;
    s.stop_bits = stop;
    return s;
}

// Values 0 to 255 in order, repeated. With times = 16 that is 4096 bytes holding sixteen 0xFF, the
// one value that RFC 2217 has to double on the wire.
QByteArray every_byte_value(int times)
{
    QByteArray out;
    for (int t = 0; t < times; ++t)
        for (int i = 0; i < 256; ++i)
            out.append(char(i));
    return out;
}

// Frames whose bodies hold 0xFF in the checksum, user byte and words.
QByteArray frames_with_iac()
{
    QByteArray out;
    const quint16 a[8] = {0xFFFF, 0xFF00, 0x00FF, 0xFFFF, 0x1234, 0xFFFF, 0xFEFF, 0xFFFE};
    const quint16 b[8] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    // Even rounds pass 0xFF with the all-ones words of b, odd rounds 0xFE with the mixed words of
    // a. Long runs of 0xFF and ones next to other bytes both occur.
    for (int i = 0; i < 16; ++i)
        out += zr_test::frame_line(quint8(0xFF - (i & 1)), (i & 1) ? a : b);
    return out;
}

// A TCP server that accepts and then says nothing, or says what it is
// given. It keeps what it receives; with reading off it leaves the bytes
// in the kernel, so the client's output backs up.
class scripted_server : public QObject
{
public:
    // Lives on the test's thread and is driven by its event loop, so it accepts, greets and
    // answers only while the test waits. The greeting goes to every connection as soon as it is
    // accepted, the answer just once.
    explicit scripted_server(QByteArray greeting = QByteArray(), QByteArray answer = QByteArray())
        : m_greeting(std::move(greeting)), m_answer(std::move(answer))
    {
        // Port 0 lets the system choose a free one; port() reads it back.
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                ++accepted;
                // The socket now belongs to this object instead of the QTcpServer and lives as
                // long as it does, so last stays a valid pointer even after the client has gone.
                s->setParent(this);
                last = s;
                if (!m_greeting.isEmpty())
                    s->write(m_greeting);
                connect(s, &QTcpSocket::readyRead, this, [this, s] { take(s); });
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    // Switching off shrinks the socket's buffer to one byte, so that Qt stops draining the kernel,
    // the TCP window closes and the client has to queue. Switching on lifts the limit (0 means
    // none) and reads at once, because no new readyRead need come for bytes already buffered.
    void set_reading(bool on)
    {
        reading = on;
        if (last) {
            last->setReadBufferSize(on ? 0 : 1);
            if (on)
                take(last);
        }
    }

    int accepted = 0;
    bool reading = true;
    QByteArray received;
    QTcpSocket* last = nullptr;

private:
    void take(QTcpSocket* s)
    {
        if (!reading)
            return;
        const QByteArray in = s->readAll();
        received += in;
        // Answers once the settings have begun to arrive.
        if (!m_answer.isEmpty() && in.contains(char(250))) {
            // 250 is Telnet's SB, the start of a subnegotiation, here the client's first setting.
            // Clearing the answer afterwards keeps later settings from being answered again.
            s->write(m_answer);
            m_answer.clear();
        }
    }

    QTcpServer m_server;
    QByteArray m_greeting;
    QByteArray m_answer;
};

// What a server that never lets an open finish is.
enum quiet_peer { accepts_silently, nothing_listening, never_answers };

// A port on 127.0.0.1 that never answers a connect, as a host that is down:
// its listener never accepts and its accept queue is full, so the kernel
// drops every further SYN and the client only hears its own retries.
class unanswering_port
{
public:
    // Leaves m_full false, and so port() at zero, on every path but one: a connect that is still
    // incomplete after 500 ms. If two connects complete and the third does not, two sockets are
    // kept and the third proves the queue full. Sixteen completed connects count as a failure to
    // fill it.
    unanswering_port()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so sin_port is 0 and the kernel picks the port. getsockname() then writes the
        // chosen port into the same struct, which the connects below use as their target.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), size) != 0
            || ::listen(m_listener, 0) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &size) != 0)
            return;
        m_port = ntohs(a.sin_port);
        // Fills the queue until a connect no longer completes.
        for (int i = 0; i < 16; ++i) {
            // Non-blocking, so connect() returns at once and the poll() below decides how long to
            // wait for it.
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (s < 0)
                return;
            ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p{s, POLLOUT, 0};
            if (::poll(&p, 1, 500) == 0) {
                ::close(s);
                m_full = true;
                return;
            }
            // A completed connect takes a place in the queue, since nobody accepts it. The socket
            // is held open until the destructor.
            m_fillers.push_back(s);
        }
    }
    ~unanswering_port()
    {
        for (int s : m_fillers)
            ::close(s);
        if (m_listener >= 0)
            ::close(m_listener);
    }
    // A copy would close the same descriptors a second time.
    unanswering_port(const unanswering_port&) = delete;
    unanswering_port& operator=(const unanswering_port&) = delete;

    // Zero unless the queue is full.
    quint16 port() const { return m_full ? m_port : 0; }

private:
    int m_listener = -1;
    quint16 m_port = 0;
    bool m_full = false;
    std::vector<int> m_fillers;
};

// Builds IAC SB 44, the command, the value, IAC SE. In RFC 2217 a server answers with the client's
// command number plus 100, and a 0xFF inside the value is doubled. Command 1 with 00 00 25 80
// becomes FF FA 2C 65 00 00 25 80 FF F0.
QByteArray server_reply(quint8 command, QByteArray value)
{
    return QByteArray("\xff\xfa") + char(44) + char(command + 100) + value.replace("\xff", "\xff\xff")
           + QByteArray("\xff\xf0");
}

// The answers of a server that grants 9600 8N1 without flow control.
QByteArray grant_defaults()
{
    // 0x2580 is 9600. The length 4 is needed because the literal starts with a zero byte, where a
    // plain C string would end. The other values are RFC 2217's own codes: 8 data bits, then 1 for
    // no parity, 1 for one stop bit and 1 for no flow control. Parity "none" is thus 1 here but 0
    // in line_settings().
    return server_reply(1, QByteArray("\x00\x00\x25\x80", 4)) + server_reply(2, "\x08") + server_reply(3, "\x01")
           + server_reply(4, "\x01") + server_reply(5, "\x01");
}

bool wait_for_open(recorded_line& r)
{
    return QTest::qWaitFor([&] { return (!r.opened.isEmpty() && !r.line.open_unsure()) || r.refused(); }, wait_ms)
           && !r.refused();
}

// ser2net lets go of the device a moment after a client closed.
bool open_when_free(recorded_line& r)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        r.opened.clear();
        r.failed.clear();
        r.taken_back.clear();
        r.line.open(line_settings(), open_timeout_ms);
        if (wait_for_open(r))
            return true;
        if (!r.failure().contains(QStringLiteral("in use")) || clock.elapsed() > wait_ms)
            return false;
        QTest::qWait(100);
    }
}

} // namespace

class test_remote_line : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void settings_reach_the_device_data();
    void settings_reach_the_device();
    void data_both_ways_data();
    void data_both_ways();
    void second_client_refused_data();
    void second_client_refused();
    void server_restarted_data();
    void server_restarted();
    void device_removed_data();
    void device_removed();
    void line_control();
    void setting_refused_by_server();
    void newer_change_not_undone();
    void output_backs_up_data();
    void output_backs_up();
    void server_never_answers_data();
    void server_never_answers();
    void close_during_connect_data();
    void close_during_connect();
    void hostile_server_data();
    void hostile_server();

private:
    kind row_kind() const;
    quint16 row_port() const;

    std::unique_ptr<vport::device> m_device;
    std::unique_ptr<zr_test::ser2net_server> m_server;
    // Counts on through the whole run, so each plugged device gets a name not used before:
    // ttyNET0, ttyNET1 and so on.
    int m_serial = 0;
};

// Each function that needs them gets a fresh device and server.
void test_remote_line::init()
{
    m_device.reset();
    m_server.reset();
    const QByteArray fn = QTest::currentTestFunction();
    if (fn == "setting_refused_by_server" || fn == "output_backs_up" || fn == "server_never_answers"
        || fn == "close_during_connect")
        return;
    VPORT_REQUIRE();
    SER2NET_REQUIRE();
    QString why;
    QVERIFY2(zr_test::start_ser2net(QStringLiteral("ttyNET%1").arg(m_serial++), &m_device, &m_server, &why),
             qPrintable(why));
}

void test_remote_line::cleanup()
{
    zr_test::report_if_failed(m_server.get());
    m_server.reset();
    m_device.reset();
}

kind test_remote_line::row_kind() const
{
    // The row's name is part of the test: one that starts with "raw" runs over plain TCP, any
    // other over RFC 2217. Renaming a row can silently change what it covers.
    return QByteArray(QTest::currentDataTag()).startsWith("raw") ? kind::tcp : kind::rfc2217;
}

quint16 test_remote_line::row_port() const
{
    return row_kind() == kind::tcp ? m_server->raw_port() : m_server->rfc2217_port();
}

void test_remote_line::settings_reach_the_device_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("data_bits");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("stop_bits");
    QTest::addColumn<int>("speed");
    // The last column is the termios constant, not the number of baud: cfgetospeed() returns such
    // a code, and on Linux B19200 is not 19200.
    QTest::newRow("19200 8N1") << 19200 << 8 << 0 << 1 << int(B19200);
    QTest::newRow("115200 7E2") << 115200 << 7 << 2 << 2 << int(B115200);
    QTest::newRow("4800 5O1") << 4800 << 5 << 3 << 1 << int(B4800);
    QTest::newRow("57600 6 space 2") << 57600 << 6 << 4 << 2 << int(B57600);
}

void test_remote_line::settings_reach_the_device()
{
    QFETCH(int, baud);
    QFETCH(int, data_bits);
    QFETCH(int, parity);
    QFETCH(int, stop_bits);
    QFETCH(int, speed);
    recorded_line r(kind::rfc2217, m_server->rfc2217_port());
    r.line.open(line_settings(baud, data_bits, parity, stop_bits), open_timeout_ms);
    QVERIFY2(wait_for_open(r), qPrintable(r.failure()));
    const zr_remote_line::settings acked = r.line.acknowledged();
    QCOMPARE(acked.baud_rate, baud);
    QCOMPARE(acked.data_bits, data_bits);
    QCOMPARE(acked.parity, parity);
    QCOMPARE(acked.stop_bits, stop_bits);

    // Opens the device a second time, next to ser2net, to see what was really set; termios
    // settings belong to the terminal, not to a descriptor. O_NONBLOCK keeps the open from waiting
    // for a carrier, and O_NOCTTY keeps the device from becoming the controlling terminal.
    const int fd = ::open(QFile::encodeName(m_device->path()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(fd >= 0);
    termios t{};
    QVERIFY(tcgetattr(fd, &t) == 0);
    ::close(fd);
    QCOMPARE(int(cfgetospeed(&t)), speed);
    // CSTOPB set means two stop bits, clear means one; the table holds no other value.
    QCOMPARE(bool(t.c_cflag & CSTOPB), stop_bits == 2);
}

void test_remote_line::data_both_ways_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("rfc2217 all byte values") << every_byte_value(16);
    QTest::newRow("rfc2217 frames holding 0xFF") << frames_with_iac();
    QTest::newRow("raw all byte values") << every_byte_value(16);
    QTest::newRow("raw frames holding 0xFF") << frames_with_iac();
}

void test_remote_line::data_both_ways()
{
    QFETCH(QByteArray, bytes);
    recorded_line r(row_kind(), row_port());
    r.line.open(line_settings(115200), open_timeout_ms);
    QVERIFY2(wait_for_open(r), qPrintable(r.failure()));

    // Host to device, in pieces that split escapes.
    for (int at = 0; at < bytes.size(); at += 97)
        QCOMPARE(r.line.write(bytes.mid(at, 97)), qint64(qMin(97, bytes.size() - at)));
    zr_test::background_reader reader(*m_device, bytes.size());
    QTRY_COMPARE_WITH_TIMEOUT(reader.size(), qsizetype(bytes.size()), wait_ms);
    QCOMPARE(reader.bytes(), bytes);
    // Counts data bytes, not wire bytes. The 4096 bytes of every_byte_value(16) take 4112 on an
    // RFC 2217 connection, with sixteen 0xFF doubled, and still have to add up to 4096 here.
    QTRY_COMPARE_WITH_TIMEOUT(r.written_total(), qint64(bytes.size()), wait_ms);
    QCOMPARE(r.line.bytes_to_write(), qint64(0));

    // Device to host: the device speaks only once the client is connected.
    QVERIFY(m_device->write(bytes));
    QTRY_COMPARE_WITH_TIMEOUT(r.received.size(), bytes.size(), wait_ms);
    QCOMPARE(r.received, bytes);
    QVERIFY(r.lost.isEmpty());
    QVERIFY(r.failed.isEmpty());
}

void test_remote_line::second_client_refused_data()
{
    // The kind and port of the second client; the first is RFC 2217.
    QTest::addColumn<QString>("refusal");
    // The row's name also picks the second client's port. The same accepter refuses for its port,
    // the raw one for the device they share, hence the two wordings.
    QTest::newRow("rfc2217 same accepter") << "Port already in use";
    QTest::newRow("raw other accepter, same device") << "Port's device already in use";
}

void test_remote_line::second_client_refused()
{
    QFETCH(QString, refusal);
    recorded_line first(kind::rfc2217, m_server->rfc2217_port());
    first.line.open(line_settings(), open_timeout_ms);
    QVERIFY2(wait_for_open(first), qPrintable(first.failure()));

    recorded_line second(row_kind(), row_port());
    second.line.open(line_settings(), open_timeout_ms);
    QTRY_VERIFY_WITH_TIMEOUT(second.refused(), wait_ms);
    QVERIFY2(second.failure().contains(refusal), qPrintable(second.failure()));
    QCOMPARE(second.opened.size(), second.taken_back.size()); // a raw open was taken back
    QVERIFY(second.received.isEmpty());
    QVERIFY(second.line.read_all().isEmpty());
    QVERIFY(!second.line.is_open());

    // The first keeps its port.
    QVERIFY(m_device->write("still here"));
    QTRY_COMPARE_WITH_TIMEOUT(first.received, QByteArray("still here"), wait_ms);
    QVERIFY(first.lost.isEmpty());
}

void test_remote_line::server_restarted_data()
{
    // Qt Test wants a column before it takes rows. These rows differ by name alone, which
    // row_kind() reads.
    QTest::addColumn<int>("unused");
    QTest::newRow("rfc2217") << 0;
    QTest::newRow("raw") << 0;
}

void test_remote_line::server_restarted()
{
    recorded_line r(row_kind(), row_port());
    r.line.open(line_settings(), open_timeout_ms);
    QVERIFY2(wait_for_open(r), qPrintable(r.failure()));

    m_server->stop();
    QTRY_COMPARE_WITH_TIMEOUT(r.lost.size(), 1, wait_ms);
    QVERIFY(!r.line.is_open());
    QCOMPARE(r.line.write("x"), qint64(-1));

    QString why;
    // The line keeps the port it was built with, so the server has to come back on the same one.
    QVERIFY2(m_server->start(&why), qPrintable(why));
    // Still holds the first open; without this, wait_for_open() would return true before the
    // second one had got anywhere.
    r.opened.clear();
    r.line.open(line_settings(), open_timeout_ms);
    QVERIFY2(wait_for_open(r), qPrintable(r.failure()));
    QVERIFY(m_device->write("back"));
    QTRY_COMPARE_WITH_TIMEOUT(r.received, QByteArray("back"), wait_ms);
    QCOMPARE(r.lost.size(), 1);
}

void test_remote_line::device_removed_data()
{
    QTest::addColumn<int>("unused");
    QTest::newRow("rfc2217") << 0;
    QTest::newRow("raw") << 0;
}

void test_remote_line::device_removed()
{
    recorded_line r(row_kind(), row_port());
    r.line.open(line_settings(), open_timeout_ms);
    QVERIFY2(wait_for_open(r), qPrintable(r.failure()));

    m_device->unplug();
    QTRY_COMPARE_WITH_TIMEOUT(r.lost.size(), 1, wait_ms);

    // Opening again meets the server's refusal, never delivered as data.
    r.line.open(line_settings(), open_timeout_ms);
    QTRY_VERIFY_WITH_TIMEOUT(r.refused(), wait_ms);
    QVERIFY2(r.failure().contains(QStringLiteral("Device open failure")), qPrintable(r.failure()));
    QVERIFY(r.received.isEmpty());
    QCOMPARE(r.opened.size() - r.taken_back.size(), 1);
}

void test_remote_line::line_control()
{
    recorded_line r(kind::rfc2217, m_server->rfc2217_port());
    // With 1000 ms per request, the 2500 ms wait below leaves ample time for both unanswered ones
    // to be reported.
    r.line.set_control_timeout(1000);
    r.line.open(line_settings(), open_timeout_ms);
    QVERIFY2(wait_for_open(r), qPrintable(r.failure()));

    // Answered by the server for a pseudo-terminal too.
    QVERIFY(r.line.set_flow(0));
    QVERIFY(r.line.send_break(50));
    // Left unanswered for a pseudo-terminal: reported, not waited on.
    QVERIFY(r.line.set_dtr(true));
    QVERIFY(r.line.set_rts(false));
    QTest::qWait(2500); // past the control timeout
    // ser2net answers "break on" to the break's end on a pseudo-terminal:
    // that one may be reported, as a refusal of the end only.
    QStringList unanswered;
    for (const QList<QVariant>& args : r.control_failed) {
        const QString text = args.first().toString();
        if (text.contains(QStringLiteral("no answer")))
            unanswered << text;
        else
            QVERIFY2(text.contains(QStringLiteral("break off refused")), qPrintable(text));
    }
    // Exactly the DTR and RTS requests, reported in the order they were made. The size is checked
    // first because the indexing below depends on it.
    QCOMPARE(unanswered.size(), 2);
    QVERIFY2(unanswered[0].contains(QStringLiteral("DTR on")), qPrintable(unanswered[0]));
    QVERIFY2(unanswered[1].contains(QStringLiteral("RTS off")), qPrintable(unanswered[1]));

    // The data path is unaffected.
    QVERIFY(m_device->write("ok"));
    QTRY_COMPARE_WITH_TIMEOUT(r.received, QByteArray("ok"), wait_ms);

    recorded_line raw(kind::tcp, m_server->raw_port());
    QVERIFY(!raw.line.set_dtr(true)); // not open
    // Must come before the raw open, since ser2net gives the device to one client at a time. It
    // lets go a little later, hence open_when_free() instead of a single attempt.
    r.line.close();
    QVERIFY2(open_when_free(raw), qPrintable(raw.failure()));
    // Plain TCP carries data and nothing else, so even an open raw line has to turn line control
    // down.
    QVERIFY(!raw.line.set_dtr(true));
    QVERIFY(!raw.line.send_break(10));
}

void test_remote_line::setting_refused_by_server()
{
    // Agrees to RFC 2217, then claims 9600 baud whatever was asked.
    const QByteArray greeting = QByteArray("\xff\xfd") + char(44);
    // The greeting is IAC DO 44, the server's consent to RFC 2217. Its answers match the request
    // in everything but the baud rate, 9600 against 19200, so only that can be the reason.
    scripted_server server(greeting, grant_defaults());
    recorded_line r(kind::rfc2217, server.port());
    r.line.open(line_settings(19200), open_timeout_ms);
    QTRY_VERIFY_WITH_TIMEOUT(!r.failed.isEmpty(), wait_ms);
    QVERIFY2(r.failure().contains(QStringLiteral("baud rate to 9600 instead of 19200")), qPrintable(r.failure()));
    QVERIFY(r.opened.isEmpty());
}

// ser2net never answers a stop size of 1.5; the change after it, which
// it answers in full, is its own and stays, on the device too.
void test_remote_line::newer_change_not_undone()
{
    recorded_line r(kind::rfc2217, m_server->rfc2217_port());
    r.line.set_control_timeout(1500);
    QSignalSpy changed(&r.line, &zr_remote_line::settings_changed);
    r.line.open(line_settings(9600), open_timeout_ms);
    QVERIFY2(wait_for_open(r), qPrintable(r.failure()));
    QVERIFY(r.line.change_settings(line_settings(9600, 8, 0, 3)));
    QVERIFY(r.line.change_settings(line_settings(38400)));
    QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 2, wait_ms);
    QCOMPARE(changed.at(0).first().toBool(), false);
    QCOMPARE(changed.at(1).first().toBool(), true);
    QCOMPARE(r.control_failed.size(), 1);
    QVERIFY2(r.control_failed.first().first().toString().contains(QStringLiteral("stop bits")),
             qPrintable(r.control_failed.first().first().toString()));
    QCOMPARE(r.line.acknowledged().baud_rate, 38400);
    // Past the older request's timeout: nothing was sent back.
    QTest::qWait(2500);
    QCOMPARE(changed.size(), 2);
    const int fd = ::open(QFile::encodeName(m_device->path()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(fd >= 0);
    termios t{};
    QVERIFY(tcgetattr(fd, &t) == 0);
    ::close(fd);
    QCOMPARE(int(cfgetospeed(&t)), int(B38400));
    QVERIFY(!(t.c_cflag & CSTOPB));
}

void test_remote_line::output_backs_up_data()
{
    QTest::addColumn<kind>("line_kind");
    QTest::addColumn<QByteArray>("block");
    QByteArray mixed;
    // Every third byte is 0xFF, and so is any other whose index ends in 0xFF: 1376 of 4096, which
    // makes 5472 bytes on the wire. The row of nothing but 0xFF doubles to 8192, so a partial
    // write can easily end between the two halves of an escape.
    for (int i = 0; i < 4096; ++i)
        mixed.append(char(i % 3 == 0 ? 0xFF : i));
    QTest::newRow("rfc2217 all 0xFF") << kind::rfc2217 << QByteArray(4096, char(0xFF));
    QTest::newRow("rfc2217 mixed") << kind::rfc2217 << mixed;
    QTest::newRow("raw") << kind::tcp << mixed;
}

// Counted in data bytes while the wire carries escapes, through writes
// the socket takes only in part.
void test_remote_line::output_backs_up()
{
    QFETCH(kind, line_kind);
    QFETCH(QByteArray, block);
    scripted_server server(QByteArray("\xff\xfd") + char(44), grant_defaults());
    recorded_line r(line_kind, server.port());
    r.line.open(line_settings(), open_timeout_ms);
    QVERIFY2(wait_for_open(r), qPrintable(r.failure()));
    // The client can see the connection open before the server has run its accept handler, and the
    // lines below need last to be set.
    QTRY_VERIFY_WITH_TIMEOUT(server.last, wait_ms);
    // In the RFC 2217 rows the negotiation has been received by now; the comparison at the end
    // starts behind it.
    const qsizetype greeting_end = server.received.size();
    server.set_reading(false);

    qint64 handed = 0;
    QByteArray sent;
    for (int i = 0; i < 4096; ++i) { // 16 MiB: more than the kernel buffers
        QCOMPARE(r.line.write(block), qint64(block.size()));
        handed += block.size();
        sent += block;
    }
    QTest::qWait(500);
    QVERIFY(r.line.bytes_to_write() > 0);
    // The rule under test: every byte handed over is either reported as written or still queued,
    // never both and never neither. Counting escapes, or rounding half-sent ones wrongly, would
    // break the sum.
    QCOMPARE(r.written_total() + r.line.bytes_to_write(), handed);

    server.set_reading(true);
    QTRY_COMPARE_WITH_TIMEOUT(r.written_total(), handed, wait_ms);
    QCOMPARE(r.line.bytes_to_write(), qint64(0));
    const QByteArray wire = line_kind == kind::tcp ? sent : QByteArray(sent).replace("\xff", "\xff\xff");
    // A separate wait, because the line reports bytes as written before the server has read them.
    QTRY_COMPARE_WITH_TIMEOUT(server.received.size() - greeting_end, wire.size(), wait_ms);
    QVERIFY(server.received.mid(greeting_end) == wire);
}

void test_remote_line::server_never_answers_data()
{
    QTest::addColumn<int>("peer");
    QTest::addColumn<QString>("reason_part");
    QTest::newRow("accepts, then silent") << int(accepts_silently) << "did not agree";
    QTest::newRow("nothing listening") << int(nothing_listening) << "refused";
    QTest::newRow("host does not answer") << int(never_answers) << "no connection within 1500 ms";
}

void test_remote_line::server_never_answers()
{
    QFETCH(int, peer);
    QFETCH(QString, reason_part);
    scripted_server server;
    unanswering_port unanswering;
    quint16 port = server.port();
    if (peer == nothing_listening) {
        // Closes at the end of this block, before the line connects, so the kernel refuses the
        // connection at once.
        QTcpServer probe; // a port that was free a moment ago
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    } else if (peer == never_answers) {
        port = unanswering.port();
        QVERIFY2(port, "could not fill the accept queue of a port on 127.0.0.1");
    }
    recorded_line r(kind::rfc2217, port);
    // The 1500 ms appear in the expected text of the third row, so the two must change together.
    r.line.open(line_settings(), 1500);
    QTRY_VERIFY_WITH_TIMEOUT(!r.failed.isEmpty(), wait_ms);
    QVERIFY2(r.failure().contains(reason_part, Qt::CaseInsensitive), qPrintable(r.failure()));
    QVERIFY(r.opened.isEmpty());
    QCOMPARE(r.failed.size(), 1);
    QVERIFY(!r.line.is_open());
}

void test_remote_line::close_during_connect_data()
{
    QTest::addColumn<bool>("wait_for_accept");
    QTest::newRow("while connecting") << false;
    QTest::newRow("while negotiating") << true;
}

void test_remote_line::close_during_connect()
{
    QFETCH(bool, wait_for_accept);
    scripted_server server;
    recorded_line r(kind::rfc2217, server.port());
    // Short on purpose: the wait of 2000 ms after the close outlasts it, so a timer left running
    // by close() would show up as a failure.
    r.line.open(line_settings(), 1000);
    if (wait_for_accept)
        QTRY_COMPARE_WITH_TIMEOUT(server.accepted, 1, wait_ms);
    r.line.close();
    QTest::qWait(2000); // past the open's timeout
    QVERIFY(r.opened.isEmpty());
    QVERIFY(r.failed.isEmpty());
    QVERIFY(!r.line.is_open());
    QCOMPARE(r.line.write("x"), qint64(-1));
}

void test_remote_line::hostile_server_data()
{
    QTest::addColumn<kind>("line_kind");
    QTest::addColumn<QByteArray>("greeting");
    QTest::addColumn<QByteArray>("once_open"); // sent after the open, if it opens
    QTest::addColumn<QString>("reason_part");  // of the failed open, or else of the loss
    QTest::addColumn<QByteArray>("expected_data");
    const QByteArray agree = QByteArray("\xff\xfd") + char(44);
    // Opens a subnegotiation and never ends it: 65536 bytes follow without IAC SE, far over the
    // 4096 that the reason names. The trailing "after" would show up in received if the line took
    // the rest for data.
    const QByteArray endless = QByteArray("\xff\xfa") + char(44) + QByteArray(64 * 1024, 'x') + "after";
    QTest::newRow("over-long subnegotiation while negotiating")
        << kind::rfc2217 << agree + endless << QByteArray() << "longer than 4096 bytes" << QByteArray();
    QTest::newRow("over-long subnegotiation once open")
        << kind::rfc2217 << agree << QByteArray("before") + endless << "longer than 4096 bytes" << QByteArray("before");
    // The literal is split because a hex escape takes in every hex digit after it: unsplit, \x9b
    // would swallow the 31. C2 9B is the UTF-8 form of the control character U+009B.
    const QByteArray refusal("Port already in use\x1b[2J\x07\xc2\x9b" "31m\r\n");
    // Each control byte appears as \x and two hex digits, C2 and 9B one by one. The test looks for
    // this text within the reason, so it says nothing about how the final CR LF is treated.
    const QString shown = QStringLiteral("Port already in use\\x1B[2J\\x07\\xC2\\x9B31m");
    QTest::newRow("refusal with control bytes, raw") << kind::tcp << refusal << QByteArray() << shown << QByteArray();
    QTest::newRow("refusal with control bytes, rfc2217")
        << kind::rfc2217 << refusal << QByteArray() << shown << QByteArray();
}

// A server's bytes never pass as the device's, and its words reach the
// host only escaped.
void test_remote_line::hostile_server()
{
    QFETCH(kind, line_kind);
    QFETCH(QByteArray, greeting);
    QFETCH(QByteArray, once_open);
    QFETCH(QString, reason_part);
    QFETCH(QByteArray, expected_data);
    scripted_server server(greeting, grant_defaults());
    recorded_line r(line_kind, server.port());
    r.line.open(line_settings(), open_timeout_ms);
    QString reason;
    if (once_open.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(r.refused(), wait_ms);
        QCOMPARE(r.opened.size(), r.taken_back.size());
        reason = r.failure();
    } else {
        QVERIFY2(wait_for_open(r), qPrintable(r.failure()));
        QVERIFY(server.last);
        server.last->write(once_open);
        QTRY_VERIFY_WITH_TIMEOUT(!r.lost.isEmpty(), wait_ms);
        QCOMPARE(r.lost.size(), 1);
        reason = r.lost.first().first().toString();
    }
    QVERIFY2(reason.contains(reason_part), qPrintable(reason));
    for (QChar c : reason)
        QVERIFY2(c.unicode() >= 0x20 && !(c.unicode() >= 0x7F && c.unicode() <= 0x9F), qPrintable(reason));
    QCOMPARE(r.received, expected_data);
    QVERIFY(!r.line.is_open());
}

VPORT_TEST_MAIN(test_remote_line)
#include "test_remote_line.moc"
