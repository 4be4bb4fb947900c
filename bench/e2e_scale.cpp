// SPDX-License-Identifier: MIT
// Many ports at once: the time to open 250 and 1,000 ports until each has
// reported SerialNoError, against the same ports opened as bare QSerialPorts
// on one thread; the memory each open port costs; the time to close them
// all and release the manager; and how long the watch takes to report a
// burst of ports plugged together.
#include "e2e.h"
#include "proc_stats.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QSet>

#include <cstdio>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zr_bench {

namespace {

constexpr int small_ports = 250;
constexpr int large_ports = 1000;
constexpr int open_timeout_ms = 120000;
constexpr int hotplug_timeout_ms = 60000;

// The resident size with the heap's free pages handed back, so that what
// earlier runs freed does not hide what the next one takes.
qint64 trimmed_rss_bytes()
{
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
    return process_rss_bytes();
}

double ms_since(const QElapsedTimer& clock)
{
    return double(clock.nsecsElapsed()) / 1e6;
}

struct library_run
{
    bool ok = false;
    double open_ms = 0;
    double rss_per_port = 0; // bytes
    double close_ms = 0;     // every close() returned
    double release_ms = 0;   // the manager released, its channels finished
};

// Opens every name (raw mode) and waits until each has reported its outcome.
bool open_all(zr_serial_manager* manager, const QStringList& names)
{
    QSet<QString> waiting;
    for (const QString& name : names)
        waiting.insert(name);
    int failed_opens = 0;
    waiter all_reported;
    const auto connection = QObject::connect(manager, &zr_serial_manager::signal_state_changed,
        [&](const QString& sn, SerialErrorType err) {
            if ((err != SerialNoError && err != SerialOpenFailed) || !waiting.remove(sn))
                return;
            failed_opens += err != SerialNoError;
            if (waiting.isEmpty())
                all_reported.finish();
        });
    QElapsedTimer calls;
    calls.start();
    for (const QString& name : names) {
        tagSerialParam param;
        param.raw_mode = 1;
        param.com_name = name;
        param.baud_rate = 115200;
        if (manager->open(param) != 0) {
            ++failed_opens;
            waiting.remove(name);
        }
    }
    if (verbose())
        std::fprintf(stderr, "  %d open() calls returned in %.1f ms\n", int(names.size()), ms_since(calls));
    if (waiting.isEmpty())
        all_reported.finish();
    all_reported.wait(open_timeout_ms);
    QObject::disconnect(connection);
    return waiting.isEmpty() && failed_opens == 0;
}

library_run run_library(int count)
{
    library_run out;
    devices devs = plug_devices(count);
    zr_serial_manager* manager = fresh_manager();
    if (int(devs.size()) != count)
        return out;
    const QStringList names = names_of(devs);
    run_events_for(100); // the watch has seen the new ports, as a running host's would
    const qint64 rss_before = trimmed_rss_bytes();
    QElapsedTimer clock;
    clock.start();
    const bool opened = open_all(manager, names);
    out.open_ms = ms_since(clock);
    run_events_for(200); // channel threads settle
    out.rss_per_port = double(process_rss_bytes() - rss_before) / count;
    clock.restart();
    for (const QString& name : names)
        manager->close(name);
    out.close_ms = ms_since(clock);
    clock.restart();
    fresh_manager();
    out.release_ms = ms_since(clock);
    out.ok = opened;
    if (verbose())
        std::fprintf(stderr, "  library %d ports: open %.1f ms, %.1f KiB/port, close %.1f ms, release %.1f ms\n",
                     count, out.open_ms, out.rss_per_port / 1024, out.close_ms, out.release_ms);
    return out;
}

struct bare_run
{
    bool ok = false;
    double open_ms = 0;
    double rss_per_port = 0;
};

bare_run run_bare(int count)
{
    bare_run out;
    devices devs = plug_devices(count);
    if (int(devs.size()) != count)
        return out;
    std::vector<std::unique_ptr<QSerialPort>> ports;
    ports.reserve(size_t(count));
    const qint64 rss_before = trimmed_rss_bytes();
    QElapsedTimer clock;
    clock.start();
    bool ok = true;
    for (const auto& dev : devs) {
        ports.emplace_back(new QSerialPort(dev->name()));
        QSerialPort* port = ports.back().get();
        port->setBaudRate(115200);
        ok = port->open(QIODevice::ReadWrite) && ok;
    }
    out.open_ms = ms_since(clock);
    out.rss_per_port = double(process_rss_bytes() - rss_before) / count;
    out.ok = ok;
    if (verbose())
        std::fprintf(stderr, "  bare %d ports: open %.1f ms, %.1f KiB/port\n", count, out.open_ms,
                     out.rss_per_port / 1024);
    return out;
}

// Milliseconds from plugging count ports at once until the manager's
// events have reported each as added; negative on failure.
double hotplug_ms(int count)
{
    zr_serial_manager* manager = fresh_manager();
    zr_port_events* events = manager->events();
    QSet<QString> waiting;
    waiter all_added;
    const auto connection = QObject::connect(events, &zr_port_events::port_added, [&](const QString& name) {
        if (waiting.remove(name) && waiting.isEmpty())
            all_added.finish();
    });
    QElapsedTimer clock;
    clock.start();
    devices devs = plug_devices(count);
    for (const auto& dev : devs)
        waiting.insert(dev->name());
    const bool ok = int(devs.size()) == count && all_added.wait(hotplug_timeout_ms);
    const double ms = ms_since(clock);
    QObject::disconnect(connection);
    return ok ? ms : -1;
}

} // namespace

void scale_ports(const sizes&)
{
    const int reps = qEnvironmentVariableIsSet("ZR_BENCH_QUICK") ? 1 : 3;
    std::vector<double> lib_small, lib_large, bare_small, bare_large, lib_rss, close_ms, release_ms;
    double first_rss = 0, first_bare_rss = 0;
    for (int i = 0; i < reps; ++i) {
        const bare_run bare_few = run_bare(small_ports);
        const bare_run bare = run_bare(large_ports);
        const library_run small = run_library(small_ports);
        const library_run large = run_library(large_ports);
        if (!bare_few.ok || !bare.ok || !small.ok || !large.ok) {
            for (const char* name : {"scale_open_ratio", "scale_open_growth", "scale_rss_kib_per_port",
                                     "scale_close_all_ms"})
                failed(name, "the ports could not all be made or opened");
            return;
        }
        bare_small.push_back(bare_few.open_ms);
        bare_large.push_back(bare.open_ms);
        if (i == 0) {
            // Later runs reuse what the first left in the allocator's
            // per-thread pools, and show less than a fresh host pays.
            first_rss = large.rss_per_port;
            first_bare_rss = bare.rss_per_port;
        }
        lib_small.push_back(small.open_ms);
        lib_large.push_back(large.open_ms);
        lib_rss.push_back(large.rss_per_port);
        close_ms.push_back(large.close_ms + large.release_ms);
        release_ms.push_back(large.release_ms);
    }
    const double hotplug = hotplug_ms(large_ports);
    fresh_manager();
    info("scale_open_library_250", median(lib_small), "ms");
    info("scale_open_library_1000", median(lib_large), "ms");
    info("scale_open_bare_250", median(bare_small), "ms");
    info("scale_open_bare_1000", median(bare_large), "ms");
    info("scale_open_bare_growth", median(bare_large) / median(bare_small), "");
    info("scale_rss_bare_kib_per_port", first_bare_rss / 1024, "KiB");
    info("scale_rss_later_runs_kib_per_port", median(lib_rss) / 1024, "KiB");
    info("scale_release_ms", median(release_ms), "ms");
    if (hotplug >= 0)
        info("scale_hotplug_1000_ms", hotplug, "ms");
    else
        std::fprintf(stderr, "scale: the watch did not report every plugged port\n");
    figure("scale_open_ratio", median(lib_large) / median(bare_large));
    figure("scale_open_growth", median(lib_large) / median(lib_small));
    figure("scale_rss_kib_per_port", first_rss / 1024);
    figure("scale_close_all_ms", median(close_ms));
}

} // namespace zr_bench
