// SPDX-License-Identifier: MIT
// How long a fleet of network ports takes to open: 100 raw tcp:// ports to
// a server on 127.0.0.1 that accepts and keeps every connection, from the
// first open() until every port has reported, against 100 bare
// QTcpSockets connecting on one thread.
//   fleet_tcp_open_ms_100   the library's time, with the bare time beside it
// Each variant runs in a process of its own ("fleet_tcp_variant").
#include "e2e.h"
#include "paired_runs.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zr_bench {

namespace {

// Runs each measurement in a child process that hosts both the server and its clients, so the
// server's thread works alongside either variant. The parent starts the same executable again with
// a variant name, the child prints one result line, and the parent parses it back into a number.
// Zero milliseconds stands for failure all the way up: a child that measures 0 exits with 1, and
// its parent turns that into 0 again.
constexpr int tcp_ports = 100;
constexpr int open_timeout_ms = 30000;

// One listening socket per port (a name is a port's identity), all served
// by one epoll thread that accepts, reads and discards.
class keeping_server
{
public:
    keeping_server()
    {
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        for (int k = 0; k < tcp_ports && m_epoll >= 0; ++k) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            // sin_port stays 0, so the kernel picks a free port at bind. getsockname then writes
            // the chosen port back into addr, where it is read for m_ports.
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof addr;
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0
                || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
                if (fd >= 0)
                    ::close(fd);
                // Leaves m_ports short of tcp_ports and the thread unstarted, so ok() is false.
                // The sockets already stored are closed by the destructor.
                return;
            }
            watch(fd, true);
            m_listening.push_back(fd);
            m_ports.push_back(ntohs(addr.sin_port));
        }
        // Started last, when the listening sockets and ports are complete. From here until the
        // join, m_accepted belongs to this thread alone, which is why it needs no lock.
        m_thread = std::thread([this] { run(); });
    }
    ~keeping_server()
    {
        // The order matters: the thread must have ended before its descriptors are closed and
        // m_accepted is read here.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (int fd : m_listening)
            ::close(fd);
        for (int fd : m_accepted)
            ::close(fd);
        if (m_epoll >= 0)
            ::close(m_epoll);
    }
    keeping_server(const keeping_server&) = delete;
    keeping_server& operator=(const keeping_server&) = delete;

    bool ok() const { return int(m_ports.size()) == tcp_ports; }
    const std::vector<quint16>& ports() const { return m_ports; }

private:
    void watch(int fd, bool listening)
    {
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The low bit marks a listening socket and the bits above it hold the descriptor: 7
        // becomes 15 when listening and 14 when accepted. run() undoes this with a shift and a
        // mask.
        ev.data.u64 = (quint64(fd) << 1) | (listening ? 1 : 0);
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
    }

    void run()
    {
        epoll_event events[64];
        char sink[4096];
        while (!m_stop) {
            // The 50 ms timeout bounds how long an idle thread takes to notice m_stop.
            const int n = ::epoll_wait(m_epoll, events, 64, 50);
            for (int i = 0; i < n; ++i) {
                const int fd = int(events[i].data.u64 >> 1);
                if (events[i].data.u64 & 1) {
                    // One accept per event is enough: epoll is level-triggered here, so a backlog
                    // that still holds connections is reported again on the next wait.
                    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (client >= 0) {
                        watch(client, false);
                        m_accepted.push_back(client);
                    }
                } else if (::read(fd, sink, sizeof sink) == 0) {
                    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr); // closed by the peer; closed with the server
                }
            }
        }
    }

    int m_epoll = -1;
    std::vector<int> m_listening, m_accepted;
    std::vector<quint16> m_ports;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Milliseconds until every port is open; 0 if one failed or timed out.
double library_open_ms(const std::vector<quint16>& ports)
{
    QStringList names;
    for (quint16 port : ports)
        names << QStringLiteral("tcp://127.0.0.1:%1").arg(port);
    zr_serial_manager* manager = zr_singleton<zr_serial_manager>::instance();
    // Creating the manager and this spell of the event loop come before the clock starts, so
    // neither counts towards the opening time.
    run_events_for(100);
    QElapsedTimer clock;
    clock.start();
    const bool all = open_library_ports(manager, names, 1);
    // Read before uninstance(), which keeps the teardown out of the figure.
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    zr_singleton<zr_serial_manager>::uninstance();
    return all ? ms : 0;
}

double bare_open_ms(const std::vector<quint16>& ports)
{
    // Parent of the sockets, which are deleted with it on return.
    QObject context;
    int connected = 0, failed = 0;
    waiter all;
    QElapsedTimer clock;
    clock.start();
    for (quint16 port : ports) {
        auto* socket = new QTcpSocket(&context);
        QObject::connect(socket, &QTcpSocket::connected, [&] {
            // Successes and failures share one total, so 97 connected and 3 failed end the wait at
            // 100 instead of running into the timeout. The return value then still reports
            // failure, as connected is not 100.
            if (++connected + failed == tcp_ports)
                all.finish();
        });
        QObject::connect(socket, &QAbstractSocket::errorOccurred, [&] {
            if (connected + ++failed == tcp_ports)
                all.finish();
        });
        socket->connectToHost(QStringLiteral("127.0.0.1"), port);
    }
    all.wait(open_timeout_ms);
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    return connected == tcp_ports ? ms : 0;
}

double variant_in_child(bool library)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("fleet_tcp_variant"), library ? QStringLiteral("library") : QStringLiteral("bare")});
    // Allows 60 s in all, 30 s more than the bare variant's own wait, so a child that times out
    // can still exit by itself.
    if (!child.waitForFinished(open_timeout_ms + 30000) || child.exitCode() != 0)
        return 0;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        // A line such as "fleet_tcp_result: 12.345" splits into exactly two fields and gives
        // 12.345. Other output is skipped.
        if (f.size() == 2 && f[0] == "fleet_tcp_result:")
            return f[1].toDouble();
    }
    return 0;
}

} // namespace

int fleet_tcp_variant(int argc, char** argv)
{
    const bool library = argc > 2 && std::strcmp(argv[2], "library") == 0;
    keeping_server server;
    if (!server.ok()) {
        std::fprintf(stderr, "fleet_tcp: the server could not listen: %s\n", std::strerror(errno));
        return 1;
    }
    const double ms = library ? library_open_ms(server.ports()) : bare_open_ms(server.ports());
    if (!(ms > 0))
        return 1;
    std::printf("fleet_tcp_result: %.3f\n", ms);
    std::fflush(stdout);
    return 0;
}

void fleet_tcp_open(const sizes&)
{
    const paired_ratios runs = run_pairs(paired_count(), [] { return variant_in_child(true); },
                                         [] { return variant_in_child(false); }, "fleet_tcp_open");
    if (!runs.ok)
        return failed("fleet_tcp_open_ms_100", "a variant could not open its ports or timed out");
    info("fleet_tcp_bare_open_ms_100", median(runs.baseline), "ms");
    paired_figure("fleet_tcp_open_ratio", runs);
    figure("fleet_tcp_open_ms_100", median(runs.library));
}

} // namespace zr_bench
