// SPDX-License-Identifier: MIT
// Network ports under load, through the public API: a receive limit holds
// a flooding server back while the host's thread is stalled, sends go on
// after a reconnect, and RFC 2217 carries 1.5 stop bits. Servers are the
// test's own, on 127.0.0.1, or a real ser2net whose device the test plays.
#include "health_support.h"
#include "reliability/reliability_support.h"
#include "zr_port_fixture.h"
#include "zr_ser2net.h"

#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

using namespace zr_health;

namespace {

constexpr int open_timeout_ms = 20000;
constexpr int wait_ms = 20000;            // generous: shared machines
constexpr int restore_timeout_ms = 30000; // over the 5 s reconnect period
constexpr int drain_timeout_ms = 180000;  // a flood read back after the stall
constexpr qint64 receive_limit = 256 * 1024;
constexpr qint64 rss_bound_kib = 64 * 1024;

// The flood's byte at a position: changes with every position and shows a
// lost, doubled or reordered stretch.
inline char flood_byte(qint64 pos)
{
    return char(quint8((pos ^ (pos >> 8) ^ (pos >> 16) ^ (pos >> 24)) * 0x9D + 0x11));
}

QByteArray flood_bytes(qint64 from, qint64 size)
{
    QByteArray out(int(size), Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        out[int(i)] = flood_byte(from + i);
    return out;
}

// A TCP server on 127.0.0.1 on a thread of its own; each accepted
// connection is handed to serve(fd, index) on that thread, and closed when
// serve returns. Everything waits with poll() and a short timeout, so the
// server stops by itself once stopped.
class loopback_server
{
public:
    using serve_fn = std::function<void(int fd, int index, const std::atomic<bool>& stop)>;

    explicit loopback_server(serve_fn serve)
        : m_serve(std::move(serve))
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), length) != 0
            || ::listen(m_listen, 4) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~loopback_server()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listen >= 0)
            ::close(m_listen);
    }

    quint16 port() const { return m_port; }
    QString name(const char* scheme) const { return QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(m_port); }

    // Waits up to ms for fd to be ready for events; false on stop or timeout.
    static bool wait_for(int fd, short events, const std::atomic<bool>& stop, int ms = 200)
    {
        pollfd p{fd, events, 0};
        return !stop && ::poll(&p, 1, ms) > 0;
    }

private:
    void run()
    {
        for (int index = 0; !m_stop;) {
            if (!wait_for(m_listen, POLLIN, m_stop))
                continue;
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            m_serve(fd, index++, m_stop);
            ::close(fd);
        }
    }

    serve_fn m_serve;
    int m_listen = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Writes total flood bytes as fast as the connection takes them, then
// holds the connection open until stopped.
void flood(int fd, qint64 total, const std::atomic<bool>& stop)
{
    constexpr qint64 chunk = 64 * 1024;
    qint64 sent = 0;
    QByteArray buffer;
    while (sent < total && !stop) {
        if (buffer.isEmpty())
            buffer = flood_bytes(sent, qMin(chunk, total - sent));
        if (!loopback_server::wait_for(fd, POLLOUT, stop))
            continue;
        const ssize_t n = ::send(fd, buffer.constData(), size_t(buffer.size()), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += n;
        buffer.remove(0, int(n));
    }
    while (!stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A server that sends `prefix`, answers the line settings with `answer` if
// it has one, and from then on reads nothing and sends `chunk` over and
// over, up to total bytes or until the client goes. *sent counts what the
// connection took.
void hostile(int fd, const QByteArray& prefix, const QByteArray& answer, const QByteArray& chunk, qint64 total,
             std::atomic<qint64>* sent, const std::atomic<bool>& stop)
{
    if (::send(fd, prefix.constData(), size_t(prefix.size()), MSG_NOSIGNAL) != prefix.size())
        return;
    if (!answer.isEmpty()) {
        QByteArray got;
        char buffer[4096];
        const QByteArray setting("\xff\xfa\x2c");
        while (got.count(setting) < 5 && loopback_server::wait_for(fd, POLLIN, stop, 20000)) {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return;
            got.append(buffer, int(n));
        }
        if (::send(fd, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL) != answer.size())
            return;
    }
    qint64 at = 0;
    while (*sent < total && !stop) {
        if (!loopback_server::wait_for(fd, POLLOUT, stop))
            continue;
        const ssize_t n = ::send(fd, chunk.constData() + at, size_t(chunk.size() - at), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        *sent += n;
        at = (at + n) % chunk.size();
    }
    while (!stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

QByteArray server_reply(quint8 command, const QByteArray& value)
{
    return QByteArray("\xff\xfa\x2c") + char(command + 100) + value + QByteArray("\xff\xf0");
}

// Checks the flood as it arrives, keeping nothing but the count.
class flood_sink : public QObject
{
public:
    explicit flood_sink(zr_serial_manager* manager)
    {
        connect(manager, QOverload<const QString&, QSharedPointer<QByteArray>>::of(&zr_serial_manager::signal_data_recv),
                this, [this](const QString&, QSharedPointer<QByteArray> data) {
                    for (char c : *data) {
                        if (c != flood_byte(received) && first_wrong < 0)
                            first_wrong = received;
                        ++received;
                    }
                },
                Qt::DirectConnection);
    }
    qint64 received = 0;
    qint64 first_wrong = -1;
};

} // namespace

class test_remote_limits : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void receive_limit_holds_a_flood_back_data();
    void receive_limit_holds_a_flood_back();
    void sends_go_on_after_a_reconnect();
    void rfc2217_carries_one_and_a_half_stop_bits();
    void hostile_flood_is_bounded_data();
    void hostile_flood_is_bounded();

private:
    bool open_port(const QString& name);

    zr_serial_manager* m_manager = nullptr;
    std::unique_ptr<event_log> m_log;
};

void test_remote_limits::init()
{
    m_manager = zr_singleton<zr_serial_manager>::instance();
    m_log = std::make_unique<event_log>(m_manager);
}

void test_remote_limits::cleanup()
{
    m_log.reset();
    zr_singleton<zr_serial_manager>::uninstance();
    m_manager = nullptr;
}

bool test_remote_limits::open_port(const QString& name)
{
    tagSerialParam param = zr_test::make_param(name, 1);
    param.baud_rate = 115200;
    QString why;
    return zr_test::open_port(m_manager, param, &why, nullptr, open_timeout_ms)
           && m_log->trace(name, {"state"}) == QStringList{"state 0"};
}

void test_remote_limits::receive_limit_holds_a_flood_back_data()
{
    QTest::addColumn<bool>("through_ser2net");
    QTest::newRow("tcp, a server of the test") << false;
    QTest::newRow("rfc2217, a device through ser2net") << true;
}

// The host's thread sleeps while the server sends as fast as it can: with
// a receive limit the process does not grow with the flood, and afterwards
// every byte arrives, in order.
void test_remote_limits::receive_limit_holds_a_flood_back()
{
    QFETCH(bool, through_ser2net);
    const qint64 total = zr_test::sanitized ? 24ll << 20 : through_ser2net ? 160ll << 20 : 512ll << 20;
    const int stall_ms = zr_test::sanitized ? 2000 : 5000;

    std::unique_ptr<loopback_server> server;
    std::unique_ptr<vport::device> device;
    std::unique_ptr<zr_test::ser2net_server> ser2net;
    QByteArray device_bytes;
    QString name;
    if (through_ser2net) {
        VPORT_REQUIRE();
        SER2NET_REQUIRE();
        QString why;
        QVERIFY2(zr_test::start_ser2net(QStringLiteral("ttyFLD0"), &device, &ser2net, &why), qPrintable(why));
        name = ser2net->rfc2217_name();
        device_bytes = flood_bytes(0, total);
    } else {
        server = std::make_unique<loopback_server>(
            [total](int fd, int, const std::atomic<bool>& stop) { flood(fd, total, stop); });
        QVERIFY(server->port() != 0);
        name = server->name("tcp");
    }
    QVERIFY(m_manager->set_receive_limit(name, receive_limit));
    flood_sink sink(m_manager);
    const qint64 rss_before = rss_kib();
    QVERIFY2(open_port(name), qPrintable(m_log->trace(name).join(", ") + " " + m_log->reasons(name, "error").join("; ")));

    std::unique_ptr<zr_test::background_writer> writer;
    if (device)
        writer = std::make_unique<zr_test::background_writer>(*device, device_bytes);
    // The host's thread is busy: nothing is delivered while it sleeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
    const qint64 rss_stalled = rss_kib();

    QTRY_VERIFY_WITH_TIMEOUT(sink.received >= total || sink.first_wrong >= 0, drain_timeout_ms);
    QCOMPARE(sink.first_wrong, qint64(-1));
    QTest::qWait(200);
    QCOMPARE(sink.received, total);
    if (writer)
        QTRY_VERIFY_WITH_TIMEOUT(writer->finished(), wait_ms);
    const qint64 growth = rss_stalled - rss_before;
    qInfo("resident growth while stalled: %lld KiB", growth);
    if (!zr_test::sanitized)
        QVERIFY2(growth < rss_bound_kib, qPrintable(QStringLiteral("grew %1 KiB").arg(growth)));
    QVERIFY(m_log->reasons(name, "lost").isEmpty());
}

// A reader that never reads fills the send limit; its connection is then
// reset. The dead connection's bytes are no longer queued, and once the
// port is back every payload goes out.
void test_remote_limits::sends_go_on_after_a_reconnect()
{
    constexpr qint64 send_limit = 1 << 20;
    constexpr int block_size = 64 * 1024;
    constexpr int after_bytes = 100000;
    std::atomic<bool> reset_first{false};
    std::mutex mutex;
    QByteArray second_got;
    loopback_server server([&](int fd, int index, const std::atomic<bool>& stop) {
        if (index == 0) {
            // Reads nothing; with unread bytes, close() resets the connection.
            while (!stop && !reset_first)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return;
        }
        char buffer[16384];
        while (loopback_server::wait_for(fd, POLLIN, stop) || !stop) {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n == 0)
                return;
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mutex);
                second_got.append(buffer, int(n));
            }
        }
    });
    QVERIFY(server.port() != 0);
    const QString name = server.name("tcp");
    QVERIFY(m_manager->set_send_limit(name, send_limit));
    m_manager->set_auto_reconnect(name, true);
    QVERIFY2(open_port(name), qPrintable(m_log->reasons(name, "error").join("; ")));

    // Until the queue stays over the limit (the kernel's buffers fill first):
    // the reader does not read.
    QByteArray block_bytes(block_size, 'x');
    bool full = false;
    for (int i = 0; i < 4096 && !full; ++i) {
        if (m_manager->stats(name).bytes_queued <= quint64(send_limit)) {
            QVERIFY(m_manager->on_data_send(name, block(block_bytes)));
            QTest::qWait(1);
            continue;
        }
        QTest::qWait(300);
        full = m_manager->stats(name).bytes_queued > quint64(send_limit);
    }
    QVERIFY2(full, qPrintable(describe(m_manager->stats(name))));
    const quint64 dropped_full = m_manager->stats(name).sends_dropped;
    QVERIFY(m_manager->on_data_send(name, block(block_bytes)));
    zr_port_stats s = m_manager->stats(name);
    QVERIFY2(s.sends_dropped == dropped_full + 1, qPrintable(describe(s)));
    const quint64 dropped_before = s.sends_dropped;

    reset_first = true;
    QTRY_VERIFY_WITH_TIMEOUT(m_log->count(name, "lost") == 1, wait_ms);
    QCOMPARE(m_manager->stats(name).bytes_queued, quint64(0));
    QTRY_VERIFY_WITH_TIMEOUT(m_log->count(name, "restored") == 1, restore_timeout_ms);

    const QByteArray after = zr_test::pattern(after_bytes, 7);
    for (int at = 0; at < after.size(); at += 10000)
        QVERIFY(m_manager->on_data_send(name, block(after.mid(at, 10000))));
    QTRY_VERIFY_WITH_TIMEOUT([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return second_got.size() >= after_bytes;
    }(), wait_ms);
    {
        std::lock_guard<std::mutex> lock(mutex);
        QVERIFY(second_got == after);
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_manager->stats(name).bytes_queued, quint64(0), wait_ms);
    s = m_manager->stats(name);
    QVERIFY2(s.sends_dropped == dropped_before, qPrintable(describe(s)));
}

// The local system's rule against 1.5 stop bits is not a network port's:
// ser2net acknowledges them, or refuses in its own words.
void test_remote_limits::rfc2217_carries_one_and_a_half_stop_bits()
{
    VPORT_REQUIRE();
    SER2NET_REQUIRE();
    QString why;
    std::unique_ptr<vport::device> device;
    std::unique_ptr<zr_test::ser2net_server> ser2net;
    QVERIFY2(zr_test::start_ser2net(QStringLiteral("ttyHLF0"), &device, &ser2net, &why), qPrintable(why));
    const QString name = ser2net->rfc2217_name();
    tagSerialParam param = zr_test::make_param(name);
    param.stop_bits = 3;
    QCOMPARE(m_manager->open(param), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!m_log->trace(name, {"state"}).isEmpty(), open_timeout_ms);
    if (m_log->trace(name, {"state"}) == QStringList{"state 0"}) {
        qInfo("ser2net acknowledged 1.5 stop bits");
        QVERIFY(m_manager->on_data_send(name, block("1.5")));
        QCOMPARE(device->read_exact(3, wait_ms), QByteArray("1.5"));
        return;
    }
    QCOMPARE(m_log->trace(name, {"state"}), QStringList{"state 2"});
    QTRY_VERIFY_WITH_TIMEOUT(!m_log->reasons(name, "error").isEmpty(), wait_ms);
    const QString reason = m_log->reasons(name, "error").first();
    qInfo("ser2net refused 1.5 stop bits: %s", qPrintable(reason));
    QVERIFY2(!reason.contains(QStringLiteral("not supported on this system")), qPrintable(reason));
    QVERIFY2(reason.contains(QStringLiteral("127.0.0.1")), qPrintable(reason));
}

void test_remote_limits::hostile_flood_is_bounded_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QByteArray>("prefix");
    QTest::addColumn<QByteArray>("answer"); // to the line settings; none leaves them unacknowledged
    QTest::addColumn<QByteArray>("chunk");  // sent over and over, never reading
    QTest::addColumn<QString>("outcome");   // "state 2" (the open fails) or "lost"
    QTest::addColumn<QString>("reason_part");
    const QByteArray agree("\xff\xfd\x2c");
    const QByteArray granted = server_reply(1, QByteArray("\x00\x01\xc2\x00", 4)) + server_reply(2, "\x08")
                               + server_reply(3, "\x01") + server_reply(4, "\x01") + server_reply(5, "\x01");
    // WILL, DONT, DO, WONT of an option nobody offered: two answers per four.
    const QByteArray storm = QByteArray("\xff\xfb\x99\xff\xfe\x99\xff\xfd\x99\xff\xfc\x99").repeated(5461);
    const QByteArray data(64 * 1024, 'd');
    QTest::newRow("rfc2217 data while the settings wait")
        << "rfc2217" << agree << QByteArray() << data << "state 2" << "before the port was set up";
    QTest::newRow("rfc2217 negotiation storm while the settings wait")
        << "rfc2217" << agree << QByteArray() << storm << "state 2" << "does not read";
    QTest::newRow("rfc2217 negotiation storm once open")
        << "rfc2217" << agree << granted << storm << "lost" << "does not read";
    QTest::newRow("tcp refusal that never ends")
        << "tcp" << QByteArray("Port already in use") << QByteArray() << data << "state 2" << "Port already in use";
}

// A server that floods before the port is set up, or floods negotiations
// and never reads the answers: the process stays small, the outcome is a
// failed open or one loss with the reason, and none of it arrives as data.
void test_remote_limits::hostile_flood_is_bounded()
{
    QFETCH(QString, scheme);
    QFETCH(QByteArray, prefix);
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, chunk);
    QFETCH(QString, outcome);
    QFETCH(QString, reason_part);
    const qint64 total = zr_test::sanitized ? 32ll << 20 : 512ll << 20;
    std::atomic<qint64> sent{0};
    loopback_server server([&](int fd, int, const std::atomic<bool>& stop) {
        hostile(fd, prefix, answer, chunk, total, &sent, stop);
    });
    QVERIFY(server.port() != 0);
    const QString name = server.name(qPrintable(scheme));
    flood_sink sink(m_manager);

    const qint64 rss_before = rss_kib();
    zr_reliability::reset_peak_rss();
    tagSerialParam param = zr_test::make_param(name, 1);
    param.baud_rate = 115200;
    QCOMPARE(m_manager->open(param), 0);
    const QString kind = outcome == "lost" ? QStringLiteral("lost") : QStringLiteral("error");
    QTRY_VERIFY_WITH_TIMEOUT(!m_log->reasons(name, kind).isEmpty(), open_timeout_ms);
    const qint64 growth = zr_reliability::peak_rss_kib() - rss_before;
    const QString reason = m_log->reasons(name, kind).first();
    qInfo("server sent %lld bytes; peak resident growth %lld KiB; %s", qint64(sent), growth, qPrintable(reason));
    QVERIFY2(reason.contains(reason_part), qPrintable(reason));

    QTest::qWait(300); // nothing trails the outcome
    // A raw server's refusal takes back an open already reported.
    const QStringList expected = outcome == "lost" ? QStringList{"state 0", "lost"}
                                 : scheme == "tcp" ? QStringList{"state 0", "state 2", "error"}
                                                   : QStringList{"state 2", "error"};
    QCOMPARE(m_log->trace(name, {"state", "error", "lost", "restored"}), expected);
    QCOMPARE(sink.received, qint64(0));
    QCOMPARE(m_manager->stats(name).bytes_received, quint64(0));
    if (!zr_test::sanitized)
        QVERIFY2(growth < rss_bound_kib, qPrintable(QStringLiteral("grew %1 KiB").arg(growth)));
}

VPORT_TEST_MAIN(test_remote_limits)

#include "test_remote_limits.moc"
