// SPDX-License-Identifier: MIT
// Messages against a host that cuts raw blocks itself.
//   lines_rx_ratio: 16 ports at a steady line rate of 80-byte lines; lines
//     delivered per CPU-second by the library's lines framing, against raw
//     blocks split on the host's thread with QByteArray::indexOf.
//   request_rtt_ratio: a 64-byte request and its 64-byte reply from an
//     echoing device, through request(), against the same exchange by hand
//     (on_data_send, then the blocks gathered until the delimiter).
//   request_match_rtt_ratio: the same requests with a match function that
//     compares the reply with the request, against those without one.
#include "e2e.h"
#include "paired_runs.h"
#include "line_pump.h"
#include "proc_stats.h"

#include <QElapsedTimer>
#include <QHash>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <poll.h>
#include <unistd.h>

namespace zr_bench {

namespace {

// Runs the same work twice, once through the library's framing and once with the equivalent code
// in the host, and reports the ratio. Each entry point alternates which side goes first and takes
// the median of per-repetition ratios, so slow drift in the machine largely cancels. For
// throughput, a paced writer feeds the device ends while the calling thread's event loop counts
// lines; for latency, echo threads answer one request at a time on two ports of a single manager.
// Helpers return 0 for a failed run, and the entry points turn that into failed() instead of a
// figure.
constexpr int line_ports = 16;
constexpr int line_bytes = 80; // the delimiter included
constexpr int chunks_per_s = 4000; // 24-byte chunks: 1,200 lines a second per port
constexpr int settle_ms = 300;
constexpr int drain_timeout_ms = 30000;
constexpr int request_bytes = 64;
constexpr int reply_timeout_ms = 10000;

// 240 lines: a whole number of the pump's 24-byte chunks.
QByteArray line_source()
{
    // 240 lines of 80 bytes make 19,200 bytes, exactly 800 chunks, so the source ends on both a
    // line and a chunk boundary and can be replayed without a broken line.
    QByteArray out;
    for (int i = 0; i < 240; ++i) {
        QByteArray line = "$GPGGA," + QByteArray::number(i).rightJustified(6, '0') + ",";
        // The prefix, six digits and comma take 14 bytes, so 65 fillers and the newline bring the
        // line to 80.
        line += QByteArray(line_bytes - 1 - line.size(), 'x');
        out += line + "\n";
    }
    return out;
}

zr_framing lines_framing()
{
    zr_framing f;
    f.kind = zr_framing_kind::lines;
    return f;
}

double window_ms()
{
    return qEnvironmentVariableIsSet("ZR_BENCH_QUICK") ? 1500 : 3000;
}

// Lines per CPU-second over a window of paced traffic; 0 when bytes were
// lost. messages() counts what the host has taken so far.
double lines_per_cpu_second(bool framed)
{
    devices devs = plug_devices(line_ports);
    zr_serial_manager* manager = fresh_manager();
    if (int(devs.size()) != line_ports)
        return 0;
    const QStringList names = names_of(devs);
    // Both runs set a framing before opening, so the ports carry it from their first byte; the
    // default one leaves the blocks raw.
    for (const QString& name : names)
        manager->set_framing(name, framed ? lines_framing() : zr_framing());
    if (!open_library_ports(manager, names, 1))
        return 0;
    run_events_for(settle_ms);

    qint64 messages = 0;
    qint64 line_bytes_seen = 0;
    QHash<QString, QByteArray> carry; // the baseline's partial lines, by port
    // No context object is given, so the lambda runs in whichever thread emits the signal. The
    // counters are plain integers, which relies on that being this thread.
    const auto connection = QObject::connect(manager,
        QOverload<const QString&, QSharedPointer<QByteArray>>::of(&zr_serial_manager::signal_data_recv),
        [&](const QString& name, QSharedPointer<QByteArray> block) {
            if (framed) {
                ++messages;
                return;
            }
            QByteArray& pending = carry[name];
            // A block may end inside a line, so the tail waits here for the next one. With 24-byte
            // blocks, three give 72 bytes and no delimiter; the fourth makes 96, which yields one
            // line and leaves 16 bytes.
            pending += *block;
            int from = 0;
            for (int end; (end = pending.indexOf('\n', from)) >= 0; from = end + 1) {
                const QByteArray line = pending.mid(from, end - from); // a message of its own, as the library makes
                line_bytes_seen += line.size();
                ++messages;
            }
            // Cuts all finished lines off at once; from is one past the last delimiter, or 0 when
            // none was found.
            pending.remove(0, from);
        });

    std::vector<int> fds;
    for (const auto& dev : devs)
        fds.push_back(dev->fd());
    paced_writer pump(fds, line_source(), chunks_per_s);
    run_events_for(1000);
    // The pump's threads belong to this process, so their time is taken out at both ends of the
    // window. If the process goes from 5.0 to 8.0 s and the pump from 1.0 to 1.5 s, the host is
    // charged 6.5 - 4.0 = 2.5 s.
    const double cpu_before = process_cpu_seconds() - pump.cpu_seconds();
    const qint64 messages_before = messages;
    run_events_for(int(window_ms()));
    const double cpu = process_cpu_seconds() - pump.cpu_seconds() - cpu_before;
    // Pacing fixes this at about 16 x 1,200 lines a second on either side, so the ratio reflects
    // mainly the CPU time.
    const qint64 taken = messages - messages_before;
    // Stopped before the drain, so that written() is a final total to compare against.
    pump.stop();

    auto received = [&] {
        qint64 sum = 0;
        for (const QString& name : names)
            sum += qint64(manager->stats(name).bytes_received);
        return sum;
    };
    QElapsedTimer drain;
    drain.start();
    while (received() < pump.written() && drain.elapsed() < drain_timeout_ms)
        run_events_for(10);
    const bool whole = pump.ok() && received() == pump.written();
    QObject::disconnect(connection);
    fresh_manager();
    if (!whole || cpu <= 0) {
        std::fprintf(stderr, "lines: %lld of %lld bytes arrived\n", (long long)received(), (long long)pump.written());
        return 0;
    }
    if (verbose())
        std::fprintf(stderr, "  %s: %lld lines (%lld bytes split by the host), %.3f CPU s\n",
                     framed ? "framed" : "split by the host", (long long)taken, (long long)line_bytes_seen, cpu);
    return double(taken) / cpu;
}

// A device that writes back every byte it reads, on a thread of its own.
class echo_device
{
public:
    explicit echo_device(int fd)
        : m_thread([this, fd] { run(fd); })
    {
    }
    ~echo_device()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    void run(int fd)
    {
        char buffer[4096];
        while (!m_stop) {
            // The 50 ms limit lets an idle thread notice m_stop, so the destructor's join does not
            // hang.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            // A write may take only part of the data, so it resumes at the first unsent byte.
            // Checking m_stop here lets the thread end even when nobody drains the line.
            for (ssize_t at = 0; got > 0 && at < got && !m_stop;) {
                const ssize_t put = ::write(fd, buffer + at, size_t(got - at));
                if (put > 0)
                    at += put;
                else
                    ::usleep(100);
            }
        }
    }

    // Declared before m_thread so that it is initialised before the thread starts reading it.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

QByteArray request_payload(int i)
{
    // The number makes each payload in a batch differ, so a late reply to an earlier request
    // cannot pass for the current one. For 7, "READ 7" is 6 bytes and 58 dots follow.
    QByteArray payload = "READ " + QByteArray::number(i);
    return payload + QByteArray(request_bytes - payload.size(), '.');
}

// Median microseconds per request through request(); 0 when one failed.
double rtt_through_request(zr_serial_manager* manager, const QString& name, int count, bool with_match = false)
{
    std::vector<double> samples;
    QEventLoop loop;
    for (int i = 0; i < count; ++i) {
        const QByteArray payload = request_payload(i);
        bool good = false;
        const steady::time_point sent = steady::now();
        steady::time_point arrived;
        const auto done = [&](quint64, zr_reply_status status, QSharedPointer<QByteArray> reply) {
            arrived = steady::now();
            good = status == zr_reply_ok && *reply == payload;
            loop.quit();
        };
        if (with_match)
            manager->request(name, payload, reply_timeout_ms, done,
                             [&payload](const QByteArray& message) { return message == payload; });
        else
            manager->request(name, payload, reply_timeout_ms, done);
        loop.exec();
        if (!good)
            return 0;
        samples.push_back(seconds_between(sent, arrived) * 1e6);
    }
    return median(samples);
}

// The same exchange by hand: the delimiter appended, the blocks gathered and
// searched until it comes back.
double rtt_by_hand(zr_serial_manager* manager, const QString& name, int count)
{
    std::vector<double> samples;
    QEventLoop loop;
    // on_data_send() reports no reply or timeout here, so this timer ends the wait and leaves got
    // false.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    QByteArray pending;
    QByteArray reply;
    bool got = false;
    steady::time_point arrived;
    const auto connection = QObject::connect(manager,
        QOverload<const QString&, QSharedPointer<QByteArray>>::of(&zr_serial_manager::signal_data_recv),
        [&](const QString& sn, QSharedPointer<QByteArray> block) {
            // The signal covers all of the manager's ports, the framed one included.
            if (sn != name)
                return;
            pending += *block;
            // The reply is 65 bytes with its delimiter. If it comes as 40 and 25, the first block
            // finds nothing and the second finds the delimiter at index 64.
            const int end = pending.indexOf('\n');
            if (end < 0)
                return;
            reply = pending.left(end);
            pending.remove(0, end + 1);
            arrived = steady::now();
            got = true;
            loop.quit();
        });
    for (int i = 0; i < count; ++i) {
        const QByteArray payload = request_payload(i);
        got = false;
        const steady::time_point sent = steady::now();
        manager->on_data_send(name, QSharedPointer<QByteArray>::create(payload + "\n"));
        guard.start(reply_timeout_ms);
        loop.exec();
        guard.stop();
        if (!got || reply != payload) {
            // Leaves the loop rather than the function, so the lambda is disconnected before its
            // captured locals die; the short sample count then gives 0.
            samples.clear();
            break;
        }
        samples.push_back(seconds_between(sent, arrived) * 1e6);
    }
    QObject::disconnect(connection);
    return int(samples.size()) == count ? median(samples) : 0;
}

} // namespace

void lines_rx(const sizes& size)
{
    // One side alone, to profile it: ZR_LINES_ONLY=framed or split.
    const QByteArray only = qgetenv("ZR_LINES_ONLY");
    if (!only.isEmpty()) {
        for (int i = 0; i < size.reps; ++i)
            info(only == "framed" ? "lines_framed_per_cpu_s" : "lines_split_by_host_per_cpu_s",
                 lines_per_cpu_second(only == "framed"), "lines/s");
        return;
    }
    std::vector<double> ratios;
    for (int i = 0; i < size.reps; ++i) {
        // Alternate the order, so no side always meets a warm machine.
        const double framed = i % 2 == 0 ? lines_per_cpu_second(true) : 0;
        const double split = lines_per_cpu_second(false);
        const double framed_late = i % 2 == 1 ? lines_per_cpu_second(true) : framed;
        if (framed_late <= 0 || split <= 0)
            return failed("lines_rx_ratio", "a run lost data or could not open its ports");
        info("lines_framed_per_cpu_s", framed_late, "lines/s");
        info("lines_split_by_host_per_cpu_s", split, "lines/s");
        ratios.push_back(framed_late / split);
    }
    paired_figure("lines_rx_ratio", ratios);
}

void request_rtt(const sizes& size)
{
    const int count = qEnvironmentVariableIsSet("ZR_BENCH_QUICK") ? 300 : 1000;
    devices devs = plug_devices(2);
    if (devs.size() != 2)
        return failed("request_rtt_ratio", "cannot plug the ports");
    zr_serial_manager* manager = fresh_manager();
    manager->set_framing(devs[0]->name(), lines_framing());
    if (!open_library_ports(manager, names_of(devs), 1))
        return failed("request_rtt_ratio", "cannot open the ports");
    echo_device framed_echo(devs[0]->fd());
    echo_device raw_echo(devs[1]->fd());
    run_events_for(settle_ms);
    std::vector<double> ratios;
    std::vector<double> match_ratios;
    for (int i = 0; i < size.reps; ++i) {
        // Alternated as below: neither side always meets a warm machine.
        const double matched_first = i % 2 == 0 ? rtt_through_request(manager, devs[0]->name(), count, true) : 0;
        const double unmatched = rtt_through_request(manager, devs[0]->name(), count);
        const double matched = i % 2 == 1 ? rtt_through_request(manager, devs[0]->name(), count, true) : matched_first;
        if (matched <= 0 || unmatched <= 0)
            return failed("request_match_rtt_ratio", "a reply did not come back");
        info("request_match_rtt_p50", matched, "us");
        match_ratios.push_back(matched / unmatched);
    }
    for (int i = 0; i < size.reps; ++i) {
        const double by_hand_first = i % 2 == 0 ? rtt_by_hand(manager, devs[1]->name(), count) : 0;
        const double through = rtt_through_request(manager, devs[0]->name(), count);
        const double by_hand = i % 2 == 1 ? rtt_by_hand(manager, devs[1]->name(), count) : by_hand_first;
        if (through <= 0 || by_hand <= 0)
            return failed("request_rtt_ratio", "a reply did not come back");
        info("request_rtt_p50", through, "us");
        info("request_by_hand_rtt_p50", by_hand, "us");
        ratios.push_back(through / by_hand);
    }
    fresh_manager();
    paired_figure("request_rtt_ratio", ratios);
    paired_figure("request_match_rtt_ratio", match_ratios);
}

} // namespace zr_bench
