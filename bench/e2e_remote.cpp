// SPDX-License-Identifier: MIT
// A port on another machine against the same port opened directly, both
// through the manager and in the same run: round trips of a 64-byte block
// through an echoing device, and a flood from the device. The remote side
// is a real ser2net on 127.0.0.1 whose device is the same virtual port.
// The flood is also read from the same ser2net port by a bare blocking
// socket: ser2net bounds both readers, so that ratio shows the library's
// own cost on the network path.
#include "bench_streams.h"
#include "e2e.h"
#include "paired_runs.h"
#include "proc_stats.h"
#include "zr_ser2net.h"
#include "zr_test_pki.h"

#include <QTimer>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace zr_bench {

namespace {

constexpr int echo_size = 64;
constexpr int sample_timeout_ms = 10000;
constexpr int flood_timeout_ms = 120000;
constexpr int flood_block = 64 * 1024;

qint64 flood_bytes()
{
    return qEnvironmentVariableIsSet("ZR_BENCH_QUICK") ? 8ll << 20 : 32ll << 20;
}

// Writes back whatever the device reads, until destroyed.
class echo_device
{
public:
    explicit echo_device(int fd) : m_fd(fd), m_thread([this] { run(); }) {}
    ~echo_device()
    {
        m_stop = true;
        m_thread.join();
    }
    echo_device(const echo_device&) = delete;
    echo_device& operator=(const echo_device&) = delete;

private:
    void run()
    {
        char buffer[4096];
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                continue;
            for (ssize_t done = 0; done < n && !m_stop;) {
                const ssize_t w = ::write(m_fd, buffer + done, size_t(n - done));
                if (w > 0)
                    done += w;
                else if (w < 0 && errno != EAGAIN && errno != EINTR)
                    return;
            }
        }
    }

    int m_fd;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct figures
{
    double rtt_us = 0;   // median round trip
    double rx_mib_s = 0; // device to host
};

using byte_block = QSharedPointer<QByteArray>;
const auto raw_recv = QOverload<const QString&, byte_block>::of(&zr_serial_manager::signal_data_recv);

// Median microseconds of count round trips through an echoing device.
double round_trip_us(zr_serial_manager* manager, const QString& name, vport::device& dev, int count)
{
    echo_device echo(dev.fd());
    return block_round_trip_us(manager, name, echo_size, count, sample_timeout_ms);
}

// MiB/s from the device's first byte written to the last one received.
double receive_mib_s(zr_serial_manager* manager, const QString& name, vport::device& dev, qint64 total)
{
    const QByteArray source = pattern(flood_block, 5);
    qint64 got = 0;
    waiter all;
    const auto connection = QObject::connect(manager, raw_recv, [&](const QString& sn, byte_block block) {
        if (sn != name)
            return;
        got += block->size();
        if (got >= total)
            all.finish();
    });
    const steady::time_point start = steady::now();
    std::atomic<bool> written_ok{true};
    std::thread writer([&] {
        for (qint64 done = 0; done < total && written_ok; done += flood_block)
            written_ok = dev.write(source.left(int(qMin<qint64>(flood_block, total - done))), flood_timeout_ms);
    });
    all.wait(flood_timeout_ms);
    const steady::time_point end = steady::now();
    writer.join();
    QObject::disconnect(connection);
    if (got != total || !written_ok)
        return 0;
    return double(total) / double(1 << 20) / seconds_between(start, end);
}

// A blocking socket on ser2net's port that speaks no telnet: the greeting
// is read and dropped; -1 when it cannot connect.
int bare_socket(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on); // as the library's socket
    char buffer[4096];
    for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 300) > 0 && ::recv(fd, buffer, sizeof buffer, 0) > 0;)
        p.revents = 0; // the greeting, until the server falls silent
    return fd;
}

// MiB/s of the same flood read from ser2net's port by a blocking socket
// that speaks no telnet: the wire carries each 0xFF twice, and the
// server's few negotiation bytes are read first and not counted.
double bare_socket_mib_s(quint16 port, vport::device& dev, qint64 total)
{
    const int fd = bare_socket(port);
    if (fd < 0)
        return 0;
    std::vector<char> buffer(flood_block);

    const QByteArray source = pattern(flood_block, 5);
    qint64 wire_expected = 0;
    for (qint64 done = 0; done < total; done += flood_block) {
        const int n = int(qMin<qint64>(flood_block, total - done));
        wire_expected += n + source.left(n).count(char(0xFF));
    }
    const steady::time_point start = steady::now();
    std::atomic<bool> written_ok{true};
    std::thread writer([&] {
        for (qint64 done = 0; done < total && written_ok; done += flood_block)
            written_ok = dev.write(source.left(int(qMin<qint64>(flood_block, total - done))), flood_timeout_ms);
    });
    qint64 wire = 0;
    while (wire < wire_expected && seconds_between(start, steady::now()) * 1000 < flood_timeout_ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        wire += n;
    }
    const steady::time_point end = steady::now();
    written_ok = written_ok && wire >= wire_expected;
    ::close(fd);
    writer.join();
    dev.drain();
    return written_ok ? double(total) / double(1 << 20) / seconds_between(start, end) : 0;
}

// Median microseconds of count round trips of the library's block through
// the echoing device, from a bare socket on the same ser2net port; each
// 0xFF goes out doubled and comes back so.
double bare_socket_rtt_us(quint16 port, vport::device& dev, int count)
{
    const int fd = bare_socket(port);
    if (fd < 0)
        return 0;
    echo_device echo(dev.fd());
    const QByteArray data = pattern(echo_size, 11);
    QByteArray wire;
    for (char c : data)
        wire += c == char(0xFF) ? QByteArray(2, c) : QByteArray(1, c);
    std::vector<char> buffer(4096);
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        const steady::time_point sent = steady::now();
        if (::send(fd, wire.constData(), size_t(wire.size()), MSG_NOSIGNAL) != wire.size())
            break;
        qint64 got = 0;
        while (got < wire.size()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, sample_timeout_ms) <= 0)
                break;
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            got += n;
        }
        if (got != wire.size())
            break;
        samples.push_back(seconds_between(sent, steady::now()) * 1e6);
    }
    ::close(fd);
    dev.drain();
    return int(samples.size()) == count ? median(samples) : 0;
}

// Opens name on a fresh manager, measures, and lets go of the port again.
bool measure(const QString& name, vport::device& dev, const sizes& size, figures* out,
             const zr_tls_settings* tls = nullptr)
{
    zr_serial_manager* manager = fresh_manager();
    if (tls && !manager->set_tls(name, *tls)) {
        fresh_manager();
        return false;
    }
    if (!open_library_ports(manager, {name}, 1)) {
        fresh_manager();
        return false;
    }
    run_events_for(200); // let both ends settle
    out->rtt_us = round_trip_us(manager, name, dev, size.latency_frames);
    out->rx_mib_s = out->rtt_us > 0 ? receive_mib_s(manager, name, dev, flood_bytes()) : 0;
    fresh_manager();
    dev.drain();
    return out->rtt_us > 0 && out->rx_mib_s > 0;
}

} // namespace

void remote_port(const sizes& size)
{
    const auto fail = [](const char* why) {
        failed("remote_rtt_ratio", why);
        failed("remote_rx_ratio", why);
        failed("remote_rx_vs_socket_ratio", why);
    };
    if (!zr_test::ser2net_server::installed())
        return fail("ser2net is not installed");
    devices devs = plug_devices(1);
    if (devs.size() != 1)
        return fail("cannot plug the port");
    vport::device& dev = *devs[0];

    figures direct;
    if (!measure(dev.name(), dev, size, &direct))
        return fail("the direct port did not carry the traffic");
    info("remote_rtt_direct_p50", direct.rtt_us, "us");
    info("remote_rx_direct", direct.rx_mib_s, "MiB/s");

    // Started only now: ser2net opens the device per connection.
    zr_test::ser2net_server server(dev.path());
    QString why;
    if (!server.start(&why))
        return fail(qPrintable(why));
    figures remote;
    if (!measure(server.rfc2217_name(), dev, size, &remote)) {
        std::fprintf(stderr, "ser2net said: %s\n", server.output().constData());
        return fail("the remote port did not carry the traffic");
    }

    info("remote_rtt_rfc2217_p50", remote.rtt_us, "us");
    info("remote_rx_rfc2217", remote.rx_mib_s, "MiB/s");
    figure("remote_rtt_ratio", remote.rtt_us / direct.rtt_us);
    figure("remote_rx_ratio", remote.rx_mib_s / direct.rx_mib_s);

    // The same round trips against a bare socket on the same ser2net port,
    // in alternating pairs: ser2net's own hop is on both sides.
    const auto library_rtt = [&] {
        run_events_for(200); // ser2net lets go of the device after a connection
        zr_serial_manager* manager = fresh_manager();
        double us = 0;
        if (open_library_ports(manager, {server.rfc2217_name()}, 1)) {
            run_events_for(200);
            us = round_trip_us(manager, server.rfc2217_name(), dev, size.latency_frames);
        }
        fresh_manager();
        dev.drain();
        return us;
    };
    const auto bare_rtt = [&] {
        run_events_for(200);
        return bare_socket_rtt_us(server.rfc2217_port(), dev, size.latency_frames);
    };
    const paired_ratios rtt = run_pairs(paired_count(), library_rtt, bare_rtt, "remote_rtt_vs_socket");
    if (rtt.ok)
        info("remote_rtt_bare_socket_p50", median(rtt.baseline), "us");
    paired_figure("remote_rtt_vs_socket_ratio", rtt);

    // The library and the bare socket take turns on the same ser2net port;
    // ser2net's own pace varies from run to run, so medians of several.
    std::vector<double> library_rates;
    std::vector<double> bare_rates;
    for (int rep = 0; rep < size.reps; ++rep) {
        zr_serial_manager* manager = fresh_manager();
        const QString name = server.rfc2217_name();
        double library = 0;
        if (open_library_ports(manager, {name}, 1)) {
            run_events_for(200);
            library = receive_mib_s(manager, name, dev, flood_bytes());
        }
        fresh_manager();
        dev.drain();
        run_events_for(200); // ser2net lets go of the device after a connection
        const double bare = bare_socket_mib_s(server.rfc2217_port(), dev, flood_bytes());
        if (library <= 0 || bare <= 0)
            return failed("remote_rx_vs_socket_ratio", library <= 0 ? "the library did not get the flood"
                                                                    : "the bare socket did not get the flood");
        library_rates.push_back(library);
        bare_rates.push_back(bare);
        run_events_for(200);
    }
    info("remote_rx_library_vs_socket", median(library_rates), "MiB/s");
    info("remote_rx_bare_socket", median(bare_rates), "MiB/s");
    figure("remote_rx_vs_socket_ratio", median(library_rates) / median(bare_rates));
}

// The same round trips and flood through one ser2net over TLS and over
// plain RFC 2217, taking turns, medians of several: what TLS costs.
void remote_tls_port(const sizes& size)
{
    const auto fail = [](const char* why) {
        failed("remote_tls_rtt_ratio", why);
        failed("remote_tls_rx_ratio", why);
    };
    if (!zr_test::ser2net_server::installed())
        return fail("ser2net is not installed");
    if (!zr_test::test_pki::installed())
        return fail("openssl is not installed");
    zr_test::test_pki pki;
    QString why;
    if (!pki.make_authority(QStringLiteral("bench-ca"), &why)
        || !pki.issue(QStringLiteral("server"), QStringLiteral("bench-ca"), QStringLiteral("localhost"),
                      {QStringLiteral("IP:127.0.0.1")}, &why))
        return fail(qPrintable(why));
    devices devs = plug_devices(1);
    if (devs.size() != 1)
        return fail("cannot plug the port");
    vport::device& dev = *devs[0];

    zr_test::ser2net_server server(dev.path());
    zr_test::tls_accepter accepter;
    accepter.cert_file = pki.cert(QStringLiteral("server"));
    accepter.key_file = pki.key(QStringLiteral("server"));
    const QString tls_name = server.add_tls_accepter(accepter);
    if (!server.start(&why))
        return fail(qPrintable(why));
    zr_tls_settings trust;
    trust.ca_file = pki.cert(QStringLiteral("bench-ca"));

    std::vector<double> plain_rtt, tls_rtt, plain_rx, tls_rx;
    for (int rep = 0; rep < size.reps; ++rep) {
        figures plain;
        figures secure;
        bool ok = measure(server.rfc2217_name(), dev, size, &plain);
        run_events_for(200); // ser2net lets go of the device after a connection
        ok = ok && measure(tls_name, dev, size, &secure, &trust);
        if (!ok) {
            std::fprintf(stderr, "ser2net said: %s\n", server.output().constData());
            return fail("a port did not carry the traffic");
        }
        run_events_for(200);
        plain_rtt.push_back(plain.rtt_us);
        tls_rtt.push_back(secure.rtt_us);
        plain_rx.push_back(plain.rx_mib_s);
        tls_rx.push_back(secure.rx_mib_s);
    }
    info("remote_rtt_rfc2217s_p50", median(tls_rtt), "us");
    info("remote_rx_rfc2217s", median(tls_rx), "MiB/s");
    figure("remote_tls_rtt_ratio", median(tls_rtt) / median(plain_rtt));
    figure("remote_tls_rx_ratio", median(tls_rx) / median(plain_rx));
}

} // namespace zr_bench
