// SPDX-License-Identifier: MIT
// A fleet of frame-mode ports under a light steady load: 1,000 ports, one
// 24-byte frame each every 100 ms, against the same ports opened as bare
// QSerialPorts on one thread that parses frames itself.
//   fleet_frame_cpu_ratio         CPU per second of the library's process
//                                 against the bare host's
//   fleet_wakeups_ratio           context switches per second, likewise
//   fleet_frame_threads_per_1000  threads the library added per 1,000 ports
//   fleet_rss_kib_per_frame_port  resident memory the library added per port
// Each variant runs in a process of its own (this program, started again
// with "fleet_variant"), so neither inherits the other's threads, heap or
// descriptors. The device side (one writer thread) is left out of both
// sides' counts.
//
// The devices' clock: every 10 ms a tenth of the ports, 100 ports with
// neighbouring names, get their frame, as a fleet polled in groups. In the
// spread variant the tenth is every tenth port instead, so every channel
// thread has data at every tick (one more pair, for information:
// fleet_wakeups_spread_ratio and fleet_spread_cpu_ratio).
//
// Needs: 1,000 pseudo-terminals (kernel.pty.max above 1,000 plus what the
// machine uses) and about 4 descriptors a port; the variant raises its own
// soft RLIMIT_NOFILE to the hard limit and says so if that is too low.
#include "baseline_frame_parser.h"
#include "bench_streams.h"
#include "e2e.h"
#include "paired_runs.h"
#include "proc_stats.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSerialPort>

#include <atomic>
#include <cstdio>
#include <map>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace zr_bench {

namespace {

constexpr int fleet_ports = 1000;
constexpr int tick_ms = 10;
constexpr int groups = 10; // a port's frame every groups * tick_ms
constexpr int descriptors_per_port = 4;
constexpr int open_timeout_ms = 120000;
constexpr int drain_timeout_ms = 20000;

int window_ms()
{
    // Longer, to profile a variant: ZR_FLEET_WINDOW_MS.
    if (qEnvironmentVariableIntValue("ZR_FLEET_WINDOW_MS") > 0)
        return qEnvironmentVariableIntValue("ZR_FLEET_WINDOW_MS");
    return qEnvironmentVariableIsSet("ZR_BENCH_QUICK") ? 1500 : 3000;
}

int thread_count()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

quint64 thread_switches(pid_t tid)
{
    QFile status(QStringLiteral("/proc/self/task/%1/status").arg(tid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    quint64 total = 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
            total += line.mid(line.indexOf(':') + 1).trimmed().toULongLong();
    }
    return total;
}

// Context switches of every thread but skip, by thread id, with its name.
struct thread_switches_entry
{
    QByteArray name;
    quint64 switches;
};
std::map<pid_t, thread_switches_entry> switches_by_thread(pid_t skip)
{
    std::map<pid_t, thread_switches_entry> out;
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const pid_t tid = pid_t(task.toInt());
        if (tid == skip)
            continue;
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (!comm.open(QIODevice::ReadOnly))
            continue;
        out[tid] = {comm.readAll().trimmed(), thread_switches(tid)};
    }
    return out;
}

// Where the window's wake-ups went, by kind of thread (ZR_BENCH_VERBOSE).
void print_switches_by_kind(const std::map<pid_t, thread_switches_entry>& before,
                            const std::map<pid_t, thread_switches_entry>& after, double seconds)
{
    const pid_t host = pid_t(::getpid());
    std::map<QByteArray, std::pair<int, quint64>> kinds; // threads, switches
    for (const auto& t : after) {
        const auto was = before.find(t.first);
        const quint64 from = was == before.end() ? 0 : was->second.switches;
        const QByteArray kind = t.first == host ? QByteArray("host thread") : t.second.name;
        kinds[kind].first += 1;
        kinds[kind].second += t.second.switches - from;
    }
    for (const auto& k : kinds)
        std::fprintf(stderr, "    %-20s %5d threads %8.0f switches/s\n", k.first.constData(), k.second.first,
                     double(k.second.second) / seconds);
}

bool raise_descriptor_limit(int needed)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < rlim_t(needed)) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? rlim_t(needed) : std::min(limit.rlim_max, rlim_t(needed));
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < rlim_t(needed)) {
        std::fprintf(stderr, "fleet: %d descriptors needed, the hard limit (ulimit -Hn) allows %llu\n", needed,
                     static_cast<unsigned long long>(limit.rlim_max));
        return false;
    }
    return true;
}

// The devices: one thread that, every tick, writes one frame to each port
// of the tick's group. Its own CPU time and switches are read apart, so the
// sides' figures leave it out.
class fleet_writer
{
public:
    fleet_writer(std::vector<int> fds, bool spread)
        : m_fds(std::move(fds))
        , m_spread(spread)
        , m_thread([this] { run(); })
    {
        while (m_tid.load() == 0)
            std::this_thread::yield();
    }
    ~fleet_writer() { stop(); }

    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    pid_t tid() const { return m_tid; }
    double cpu_seconds() const
    {
        timespec ts{};
        if (::clock_gettime(m_clock, &ts) != 0)
            return m_cpu_at_end;
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    }
    quint64 frames_written() const { return m_written; }
    bool ok() const { return m_ok; }

private:
    void run()
    {
        ::pthread_getcpuclockid(::pthread_self(), &m_clock);
        m_tid = pid_t(::syscall(SYS_gettid));
        const QByteArray frames = frame_stream(4096);
        const int size = int(sizeof(ZrSerialFrame));
        const int ports = int(m_fds.size());
        const int per_group = (ports + groups - 1) / groups;
        timespec next{};
        ::clock_gettime(CLOCK_MONOTONIC, &next);
        for (quint64 tick = 0; !m_stop; ++tick) {
            const int group = int(tick % groups);
            for (int k = 0; k < per_group; ++k) {
                const int port = m_spread ? k * groups + group : group * per_group + k;
                if (port >= ports)
                    continue;
                const char* frame = frames.constData() + (m_written % 4096) * size;
                if (::write(m_fds[size_t(port)], frame, size_t(size)) != size)
                    m_ok = false;
                ++m_written;
            }
            next.tv_nsec += tick_ms * 1000000L;
            if (next.tv_nsec >= 1000000000L) {
                next.tv_nsec -= 1000000000L;
                ++next.tv_sec;
            }
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
        timespec ts{};
        ::clock_gettime(m_clock, &ts);
        m_cpu_at_end = double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    }

    std::vector<int> m_fds;
    const bool m_spread;
    std::atomic<bool> m_stop{false};
    std::atomic<pid_t> m_tid{0};
    std::atomic<quint64> m_written{0};
    std::atomic<bool> m_ok{true};
    clockid_t m_clock{};
    double m_cpu_at_end = 0;
    std::thread m_thread;
};

// What one variant measured over the window.
struct variant_result
{
    double cpu_per_s = 0;       // CPU seconds per second, the writer left out
    double switches_per_s = 0;  // likewise
    int threads_added = 0;      // by opening the ports
    double rss_kib_per_port = 0;
    double host_cpu_per_s = 0;  // the host's (main) thread alone
};

double this_thread_cpu_seconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The receiving side of one variant: opens the ports, counts frames.
class receiver
{
public:
    virtual ~receiver() = default;
    virtual bool open(const devices& devs) = 0;
    quint64 frames() const { return m_frames; }

protected:
    quint64 m_frames = 0;
};

class library_receiver : public receiver
{
public:
    bool open(const devices& devs) override
    {
        zr_serial_manager* manager = zr_singleton<zr_serial_manager>::instance();
        QObject::connect(manager,
                         QOverload<const QString&, QSharedPointer<ZrSerialFrame>>::of(&zr_serial_manager::signal_data_recv),
                         [this](const QString&, QSharedPointer<ZrSerialFrame>) { ++m_frames; });
        return open_library_ports(manager, names_of(devs), 0);
    }
};

class bare_receiver : public receiver
{
public:
    bool open(const devices& devs) override
    {
        for (const auto& dev : devs) {
            auto* port = new QSerialPort(dev->name(), &m_context);
            port->setBaudRate(115200);
            if (!port->open(QIODevice::ReadWrite))
                return false;
            auto parser = std::make_shared<baseline_frame_parser>();
            QObject::connect(port, &QSerialPort::readyRead, [this, port, parser] {
                parser->feed(port->readAll(), [this](const ZrSerialFrame&) { ++m_frames; });
            });
        }
        return true;
    }

private:
    QObject m_context;
};

qint64 trimmed_rss()
{
    return process_rss_bytes();
}

bool run_variant(bool library, bool spread, variant_result& out)
{
    if (!raise_descriptor_limit(fleet_ports * descriptors_per_port + 256))
        return false;
    devices devs = plug_devices(fleet_ports);
    if (int(devs.size()) != fleet_ports) {
        std::fprintf(stderr, "fleet: %d virtual ports could not be made (kernel.pty.max?)\n", fleet_ports);
        return false;
    }
    std::unique_ptr<receiver> side;
    if (library)
        side.reset(new library_receiver);
    else
        side.reset(new bare_receiver);
    if (library)
        zr_singleton<zr_serial_manager>::instance(); // its own threads are not the ports'
    run_events_for(100);
    const int threads_before = thread_count();
    const qint64 rss_before = trimmed_rss();
    if (!side->open(devs)) {
        std::fprintf(stderr, "fleet: the ports could not all be opened\n");
        return false;
    }
    run_events_for(300);
    out.threads_added = thread_count() - threads_before;
    out.rss_kib_per_port = double(trimmed_rss() - rss_before) / 1024 / fleet_ports;

    std::vector<int> fds;
    for (const auto& dev : devs)
        fds.push_back(dev->fd());
    fleet_writer writer(fds, spread);
    run_events_for(1000); // warm: every port has had its first frames
    const double cpu_before = process_cpu_seconds() - writer.cpu_seconds();
    const quint64 switches_before = process_context_switches() - thread_switches(writer.tid());
    const double host_before = this_thread_cpu_seconds();
    const auto by_thread_before = verbose() ? switches_by_thread(writer.tid()) : std::map<pid_t, thread_switches_entry>();
    const steady::time_point start = steady::now();
    run_events_for(window_ms());
    const double host_cpu = this_thread_cpu_seconds() - host_before;
    const double seconds = seconds_between(start, steady::now());
    if (verbose())
        print_switches_by_kind(by_thread_before, switches_by_thread(writer.tid()), seconds);
    const double cpu = process_cpu_seconds() - writer.cpu_seconds() - cpu_before;
    const quint64 switches = process_context_switches() - thread_switches(writer.tid()) - switches_before;
    writer.stop();
    // Nothing lost: every frame written reaches the host.
    QElapsedTimer clock;
    clock.start();
    while (side->frames() < writer.frames_written() && clock.elapsed() < drain_timeout_ms)
        run_events_for(20);
    if (!writer.ok() || side->frames() != writer.frames_written()) {
        std::fprintf(stderr, "fleet: %llu frames written, %llu received\n",
                     static_cast<unsigned long long>(writer.frames_written()),
                     static_cast<unsigned long long>(side->frames()));
        return false;
    }
    out.cpu_per_s = cpu / seconds;
    out.switches_per_s = double(switches) / seconds;
    out.host_cpu_per_s = host_cpu / seconds;
    if (library)
        zr_singleton<zr_serial_manager>::uninstance();
    return true;
}

// Runs one variant in a process of its own.
bool variant_in_child(bool library, bool spread, variant_result& out)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList args{QStringLiteral("fleet_variant"), library ? QStringLiteral("library") : QStringLiteral("bare")};
    if (spread)
        args << QStringLiteral("spread");
    child.start(QCoreApplication::applicationFilePath(), args);
    if (!child.waitForFinished(open_timeout_ms + 60000) || child.exitCode() != 0)
        return false;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() == 6 && f[0] == "fleet_result:") {
            out.cpu_per_s = f[1].toDouble();
            out.switches_per_s = f[2].toDouble();
            out.threads_added = f[3].toInt();
            out.rss_kib_per_port = f[4].toDouble();
            out.host_cpu_per_s = f[5].toDouble();
            if (verbose())
                std::fprintf(stderr, "  fleet %s%s: %.1f ms CPU/s (host thread %.1f), %.0f switches/s, %d threads, "
                             "%.1f KiB/port\n", library ? "library" : "bare", spread ? " spread" : "",
                             out.cpu_per_s * 1000, out.host_cpu_per_s * 1000, out.switches_per_s, out.threads_added,
                             out.rss_kib_per_port);
            return true;
        }
    }
    return false;
}

} // namespace

int fleet_variant(int argc, char** argv)
{
    const bool library = argc > 2 && std::strcmp(argv[2], "library") == 0;
    const bool spread = argc > 3 && std::strcmp(argv[3], "spread") == 0;
    variant_result out;
    if (!run_variant(library, spread, out))
        return 1;
    std::printf("fleet_result: %.6f %.3f %d %.3f %.6f\n", out.cpu_per_s, out.switches_per_s, out.threads_added,
                out.rss_kib_per_port, out.host_cpu_per_s);
    std::fflush(stdout);
    return 0;
}

void fleet(const sizes&)
{
    std::vector<variant_result> library_runs, bare_runs;
    auto side = [](bool library, bool spread, std::vector<variant_result>& runs, double variant_result::*field) {
        return [library, spread, &runs, field] {
            variant_result r;
            if (!variant_in_child(library, spread, r))
                return 0.0;
            runs.push_back(r);
            return r.*field;
        };
    };
    // One pair of processes gives both figures: the CPU ratio over the
    // pairs, and the switches' ratio from the same runs.
    const paired_ratios cpu = run_pairs(paired_count(), side(true, false, library_runs, &variant_result::cpu_per_s),
                                        side(false, false, bare_runs, &variant_result::cpu_per_s), "fleet");
    if (!cpu.ok) {
        for (const char* name : {"fleet_frame_cpu_ratio", "fleet_wakeups_ratio", "fleet_frame_threads_per_1000",
                                 "fleet_rss_kib_per_frame_port"})
            failed(name, "a variant could not open its ports, lost frames or did not finish");
        return;
    }
    std::vector<double> wakeups, lib_cpu, bare_cpu, lib_sw, bare_sw, rss, bare_rss, lib_host;
    for (size_t k = 0; k < library_runs.size(); ++k) {
        wakeups.push_back(library_runs[k].switches_per_s / bare_runs[k].switches_per_s);
        lib_cpu.push_back(library_runs[k].cpu_per_s * 1000);
        bare_cpu.push_back(bare_runs[k].cpu_per_s * 1000);
        lib_sw.push_back(library_runs[k].switches_per_s);
        bare_sw.push_back(bare_runs[k].switches_per_s);
        rss.push_back(library_runs[k].rss_kib_per_port);
        bare_rss.push_back(bare_runs[k].rss_kib_per_port);
        lib_host.push_back(library_runs[k].host_cpu_per_s * 1000);
    }
    info("fleet_library_cpu", median(lib_cpu), "ms/s");
    info("fleet_bare_cpu", median(bare_cpu), "ms/s");
    info("fleet_library_host_thread_cpu", median(lib_host), "ms/s");
    info("fleet_library_wakeups", median(lib_sw), "/s");
    info("fleet_bare_wakeups", median(bare_sw), "/s");
    info("fleet_bare_rss_kib_per_port", median(bare_rss), "KiB");
    info("fleet_bare_threads_per_1000", double(bare_runs.front().threads_added) * 1000 / fleet_ports, "");
    paired_figure("fleet_frame_cpu_ratio", cpu);
    paired_figure("fleet_wakeups_ratio", wakeups);
    figure("fleet_frame_threads_per_1000", double(library_runs.front().threads_added) * 1000 / fleet_ports);
    figure("fleet_rss_kib_per_frame_port", median(rss));
    if (qEnvironmentVariableIsSet("ZR_BENCH_QUICK"))
        return;
    std::vector<variant_result> spread_library, spread_bare;
    const paired_ratios spread = run_pairs(1, side(true, true, spread_library, &variant_result::switches_per_s),
                                           side(false, true, spread_bare, &variant_result::switches_per_s),
                                           "fleet spread");
    if (spread.ok) {
        info("fleet_spread_library_wakeups", spread.library.front(), "/s");
        info("fleet_spread_bare_wakeups", spread.baseline.front(), "/s");
        info("fleet_wakeups_spread_ratio", spread.ratios.front(), "x");
        // Every thread's ports polled at every tick: where a loop that polls
        // all its descriptors at each wake-up costs most.
        info("fleet_spread_library_cpu", spread_library.front().cpu_per_s * 1000, "ms/s");
        info("fleet_spread_bare_cpu", spread_bare.front().cpu_per_s * 1000, "ms/s");
        info("fleet_spread_cpu_ratio", spread_library.front().cpu_per_s / spread_bare.front().cpu_per_s, "x");
    }
}

} // namespace zr_bench
