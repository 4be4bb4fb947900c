// SPDX-License-Identifier: MIT
// CPU at a steady line rate, as devices send: 16 ports each receiving a
// few thousand frames a second in small paced batches. Frame mode against
// raw mode, and raw mode against a plain single-threaded host (and, for
// information, against bare ports read on a thread each). The device
// side runs on one writer thread whose own CPU clock is taken out of the
// process's figure, so it costs every run the same: nothing.
#include "bench_streams.h"
#include "e2e.h"
#include "paired_runs.h"
#include "line_pump.h"
#include "proc_stats.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QThread>
#include <atomic>

#include <cstdio>
#include <functional>
#include <map>
#include <unistd.h>

namespace zr_bench {

namespace {

constexpr int line_ports = 16;
constexpr int frames_per_s = 4000;
constexpr int source_frames = 4000;
constexpr int settle_ms = 300;
constexpr int drain_timeout_ms = 30000;

struct window_sizes
{
    int warm_ms, window_ms, reps;
};

window_sizes linerate_sizes()
{
    if (qEnvironmentVariableIsSet("ZR_BENCH_QUICK"))
        return {500, 1500, 1};
    return {1000, 3000, 2};
}

// Milliseconds of CPU per second of wall time over the window.
struct cpu_run
{
    bool ok = false;
    double process = 0;       // every thread but the device writer
    double writer = 0;        // the device writer
    double host_thread = 0;   // the thread running the event loop
    double other_threads = 0; // the rest: the library's threads, Qt's
    double busiest_other = 0; // the busiest one of them
    int busy_others = 0;      // those above 1 ms/s
};

struct snapshot
{
    steady::time_point at;
    double process, writer;
    std::map<int, double> threads;

    explicit snapshot(const paced_writer& pump)
        : at(steady::now()), process(process_cpu_seconds()), writer(pump.cpu_seconds())
    {
        for (const thread_cpu& t : thread_cpu_times())
            threads[t.tid] = t.seconds;
    }
};

// Streams frames to every fd for the warm-up and the window while the
// event loop runs, then waits until received() has seen every byte.
cpu_run measure(const std::vector<int>& fds, const std::function<qint64()>& received, const window_sizes& size)
{
    static const QByteArray source = frame_stream(source_frames);
    cpu_run out;
    paced_writer pump(fds, source, frames_per_s);
    run_events_for(size.warm_ms);
    const snapshot before(pump);
    run_events_for(size.window_ms);
    const snapshot after(pump);
    pump.stop();

    QElapsedTimer drain;
    drain.start();
    while (received() < pump.written() && drain.elapsed() < drain_timeout_ms)
        run_events_for(10);
    if (!pump.ok() || received() != pump.written()) {
        std::fprintf(stderr, "linerate: %lld of %lld bytes arrived\n", (long long)received(),
                     (long long)pump.written());
        return out;
    }

    const double per_s = 1000 / seconds_between(before.at, after.at);
    out.writer = (after.writer - before.writer) * per_s;
    out.process = (after.process - before.process) * per_s - out.writer;
    std::vector<double> others;
    for (const auto& t : after.threads) {
        if (t.first == pump.tid())
            continue;
        const auto was = before.threads.find(t.first);
        const double ms = (t.second - (was == before.threads.end() ? 0 : was->second)) * per_s;
        if (t.first == int(::getpid())) {
            out.host_thread = ms;
        } else {
            out.other_threads += ms;
            out.busiest_other = std::max(out.busiest_other, ms);
            out.busy_others += ms > 1;
        }
    }
    out.ok = true;
    if (verbose())
        std::fprintf(stderr, "  %.1f ms/s (host thread %.1f, %d busy threads %.1f, busiest %.1f; writer %.1f)\n",
                     out.process, out.host_thread, out.busy_others, out.other_threads, out.busiest_other,
                     out.writer);
    return out;
}

std::vector<int> fds_of(const devices& devs)
{
    std::vector<int> fds;
    for (const auto& dev : devs)
        fds.push_back(dev->fd());
    return fds;
}

cpu_run library_run(int raw_mode, const window_sizes& size)
{
    devices devs = plug_devices(line_ports);
    zr_serial_manager* manager = fresh_manager();
    if (int(devs.size()) != line_ports || !open_library_ports(manager, names_of(devs), raw_mode))
        return {};
    run_events_for(settle_ms);
    qint64 received = 0;
    QMetaObject::Connection connection;
    if (raw_mode) {
        connection = QObject::connect(manager,
            QOverload<const QString&, QSharedPointer<QByteArray>>::of(&zr_serial_manager::signal_data_recv),
            [&](const QString&, QSharedPointer<QByteArray> block) { received += block->size(); });
    } else {
        connection = QObject::connect(manager,
            QOverload<const QString&, QSharedPointer<ZrSerialFrame>>::of(&zr_serial_manager::signal_data_recv),
            [&](const QString&, QSharedPointer<ZrSerialFrame>) { received += 24; });
    }
    const cpu_run out = measure(fds_of(devs), [&] { return received; }, size);
    QObject::disconnect(connection);
    fresh_manager();
    return out;
}

// The plain host: every port read on this thread, the data counted only.
cpu_run plain_run(const window_sizes& size)
{
    devices devs = plug_devices(line_ports);
    if (int(devs.size()) != line_ports)
        return {};
    qint64 received = 0;
    std::vector<std::unique_ptr<QSerialPort>> ports;
    for (const auto& dev : devs) {
        ports.emplace_back(new QSerialPort(dev->name()));
        QSerialPort* port = ports.back().get();
        port->setBaudRate(115200);
        QObject::connect(port, &QSerialPort::readyRead, [port, &received] { received += port->readAll().size(); });
        if (!port->open(QIODevice::ReadWrite))
            return {};
    }
    run_events_for(settle_ms);
    return measure(fds_of(devs), [&] { return received; }, size);
}


// The floor of a thread per port: bare ports, each read on a thread of its
// own and the data only counted, nothing handed on.
cpu_run thread_per_port_run(const window_sizes& size)
{
    devices devs = plug_devices(line_ports);
    std::atomic<qint64> received{0};
    std::vector<QThread*> threads;
    for (const auto& dev : devs) {
        auto* t = new QThread;
        auto* port = new QSerialPort(dev->name()); // deleted on its thread
        port->moveToThread(t);
        QObject::connect(t, &QThread::started, port, [port, &received] {
            port->setBaudRate(115200);
            port->open(QIODevice::ReadWrite);
            QObject::connect(port, &QSerialPort::readyRead,
                             [port, &received] { received += port->readAll().size(); });
        });
        QObject::connect(t, &QThread::finished, port, &QObject::deleteLater);
        t->start();
        threads.push_back(t);
    }
    run_events_for(settle_ms);
    cpu_run out = measure(fds_of(devs), [&] { return received.load(); }, size);
    for (QThread* t : threads) {
        t->quit();
        t->wait();
        delete t;
    }
    return out;
}
} // namespace

void line_rate_cpu(const sizes&)
{
    const window_sizes size = linerate_sizes();
    std::vector<cpu_run> raw, framed, plain;
    std::vector<double> floor_ratios;
    std::vector<double> frame_ratios, plain_ratios;
    for (int i = 0; i < size.reps; ++i) {
        // Alternate the order, so no side always meets a warm machine.
        if (i % 2 == 0) {
            raw.push_back(library_run(1, size));
            framed.push_back(library_run(0, size));
            plain.push_back(plain_run(size));
        } else {
            plain.push_back(plain_run(size));
            framed.push_back(library_run(0, size));
            raw.push_back(library_run(1, size));
        }
        if (!raw.back().ok || !framed.back().ok || !plain.back().ok) {
            failed("linerate_frame_cpu_ratio", "a run lost data or could not open its ports");
            return failed("linerate_raw_cpu_vs_plain", "a run lost data or could not open its ports");
        }
        const cpu_run floor = thread_per_port_run(size);
        if (floor.ok)
            floor_ratios.push_back(floor.process / plain.back().process);
        frame_ratios.push_back(framed.back().process / raw.back().process);
        plain_ratios.push_back(raw.back().process / plain.back().process);
    }
    auto med = [](const std::vector<cpu_run>& runs, double cpu_run::*field) {
        std::vector<double> values;
        for (const cpu_run& run : runs)
            values.push_back(run.*field);
        return median(values);
    };
    info("linerate_frame_cpu", med(framed, &cpu_run::process), "ms/s");
    info("linerate_frame_host_thread_cpu", med(framed, &cpu_run::host_thread), "ms/s");
    info("linerate_frame_other_threads_cpu", med(framed, &cpu_run::other_threads), "ms/s");
    info("linerate_frame_busiest_other_thread_cpu", med(framed, &cpu_run::busiest_other), "ms/s");
    info("linerate_raw_cpu", med(raw, &cpu_run::process), "ms/s");
    info("linerate_raw_host_thread_cpu", med(raw, &cpu_run::host_thread), "ms/s");
    info("linerate_raw_other_threads_cpu", med(raw, &cpu_run::other_threads), "ms/s");
    info("linerate_raw_busiest_other_thread_cpu", med(raw, &cpu_run::busiest_other), "ms/s");
    info("linerate_plain_cpu", med(plain, &cpu_run::process), "ms/s");
    info("linerate_device_writer_cpu", med(raw, &cpu_run::writer), "ms/s");
    if (!floor_ratios.empty())
        info("linerate_thread_per_port_floor_vs_plain", median(floor_ratios), "x");
    paired_figure("linerate_frame_cpu_ratio", frame_ratios);
    paired_figure("linerate_raw_cpu_vs_plain", plain_ratios);
}

} // namespace zr_bench
