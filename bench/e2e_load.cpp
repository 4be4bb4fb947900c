// SPDX-License-Identifier: MIT
// What open ports cost when idle, and how the cost of receiving grows with
// the number of ports.
#include "bare_port.h"
#include "bench_streams.h"
#include "device_pump.h"
#include "e2e.h"
#include "proc_stats.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>

namespace zr_bench {

namespace {

// Measures context switches per second while open ports carry no data, and CPU time per MiB
// received on one port against many. Both are taken through the manager and again over bare ports
// as a baseline. The counters cover the whole process, so each run plugs its devices, opens its
// ports and lets them settle before the first reading. scale_cpu sends the same byte total in its
// one-port and many-port runs, which makes the quotient of the two the cost of the port count
// alone.
constexpr int settle_ms = 300;
constexpr int scale_reps = 3;
constexpr int run_timeout_ms = 120000;
constexpr int source_size = 1 << 20;

const QByteArray& stream_source()
{
    static const QByteArray bytes = pattern(source_size, 5);
    return bytes;
}

double switches_per_second_while(int ms)
{
    const quint64 before = process_context_switches();
    const steady::time_point start = steady::now();
    run_events_for(ms);
    // Divides by the time that really passed, not by ms, because the event loop can return late.
    // 6000 switches over 3 seconds give 2000.
    const double seconds = seconds_between(start, steady::now());
    return double(process_context_switches() - before) / seconds;
}

// CPU seconds of the whole process per MiB received on every port at once,
// library raw ports; negative if data went missing.
double library_cpu_per_mib(int ports, qint64 total)
{
    devices devs = plug_devices(ports);
    zr_serial_manager* manager = fresh_manager();
    if (int(devs.size()) != ports || !open_library_ports(manager, names_of(devs), 1))
        return -1;
    // Lets the work of opening die down, so that it is not charged to the transfer.
    run_events_for(settle_ms);
    // Integer division drops any remainder, so the target below is per_port * ports rather than
    // total; waiting for total could never end with an uneven split. 32 MiB over 32 ports is 1 MiB
    // each.
    const qint64 per_port = total / ports;
    qint64 received = 0;
    waiter done;
    const auto connection = QObject::connect(manager,
        QOverload<const QString&, QSharedPointer<QByteArray>>::of(&zr_serial_manager::signal_data_recv),
        [&](const QString&, QSharedPointer<QByteArray> block) {
            // Adds up all ports together, so the wait ends when the slowest one has delivered its
            // share.
            received += block->size();
            if (received >= per_port * ports)
                done.finish();
        });
    std::vector<int> fds;
    for (const auto& dev : devs)
        fds.push_back(dev->fd());
    const double cpu_before = process_cpu_seconds();
    device_writer writer(fds, stream_source(), per_port);
    const bool finished = done.wait(run_timeout_ms);
    // Read before the join and the teardown, so neither adds to the figure.
    const double cpu = process_cpu_seconds() - cpu_before;
    writer.join();
    QObject::disconnect(connection);
    fresh_manager();
    // Checked only after the writer is joined and the manager replaced, so a failed run is cleaned
    // up like a good one.
    if (!finished || !writer.ok())
        return -1;
    // CPU seconds per MiB: 0.32 s for 32 MiB gives 0.01.
    return cpu / (double(per_port * ports) / (1 << 20));
}

double bare_cpu_per_mib(int ports, qint64 total)
{
    devices devs = plug_devices(ports);
    if (int(devs.size()) != ports)
        return -1;
    const qint64 per_port = total / ports;
    // Atomic because the callbacks add to it from the ports' own threads, unlike the plain counter
    // in library_cpu_per_mib.
    std::atomic<qint64> received{0};
    std::promise<void> done;
    std::atomic<bool> reported{false};
    std::vector<std::unique_ptr<bare_port>> bare;
    for (const auto& dev : devs) {
        bare.emplace_back(new bare_port(dev->name()));
        if (!bare.back()->is_open())
            return -1;
        bare.back()->set_callback([&](const QByteArray& block) {
            // fetch_add returns the value before the addition, so the block is added again to get
            // the new total. The exchange must come second: it runs only once the target is
            // reached, and lets just one callback through, as a second set_value on the promise
            // would throw.
            if (received.fetch_add(block.size()) + block.size() >= per_port * ports && !reported.exchange(true))
                done.set_value();
        });
    }
    run_events_for(settle_ms);
    std::vector<int> fds;
    for (const auto& dev : devs)
        fds.push_back(dev->fd());
    std::future<void> finished = done.get_future();
    const double cpu_before = process_cpu_seconds();
    device_writer writer(fds, stream_source(), per_port);
    const bool ok = finished.wait_for(std::chrono::milliseconds(run_timeout_ms)) == std::future_status::ready;
    const double cpu = process_cpu_seconds() - cpu_before;
    writer.join();
    // The callbacks refer to the counter, the flag and the promise above, so they are taken off
    // once the writer is done.
    for (auto& port : bare)
        port->set_callback({});
    if (!ok || !writer.ok())
        return -1;
    return cpu / (double(per_port * ports) / (1 << 20));
}

} // namespace

void idle_wakeups(const sizes& size)
{
    {
        // Each phase has its own scope, so its devices are released before the next phase plugs
        // new ones.
        devices devs = plug_devices(size.idle_ports);
        zr_serial_manager* manager = fresh_manager();
        if (int(devs.size()) != size.idle_ports || !open_library_ports(manager, names_of(devs), 0))
            return failed("idle_wakeups_per_s", "cannot open the ports");
        run_events_for(settle_ms);
        figure("idle_wakeups_per_s", switches_per_second_while(size.idle_ms));
        fresh_manager();
    }
    {
        // Half of them watched for modem lines: a watch that sleeps in the
        // kernel, or a refusal (the rig's pseudo-terminals have no lines),
        // must cost an idle port nothing either way.
        devices devs = plug_devices(size.idle_ports);
        zr_serial_manager* manager = fresh_manager();
        const QStringList names = names_of(devs);
        // Even indices only: 16 ports give 0, 2, up to 14, eight in all. If plugging failed the
        // list is empty, the loop does nothing and the size check below reports it.
        for (int i = 0; i < names.size(); i += 2)
            manager->set_line_watch(names[i], true);
        if (int(devs.size()) != size.idle_ports || !open_library_ports(manager, names, 0))
            return failed("idle_wakeups_watched_per_s", "cannot open the ports");
        run_events_for(settle_ms);
        figure("idle_wakeups_watched_per_s", switches_per_second_while(size.idle_ms));
        fresh_manager();
    }
    {
        devices devs = plug_devices(size.idle_ports);
        std::vector<std::unique_ptr<bare_port>> bare;
        for (const auto& dev : devs)
            bare.emplace_back(new bare_port(dev->name()));
        run_events_for(settle_ms);
        // Printed as information for comparison; the bare ports have no figure of their own.
        info("idle_wakeups_baseline", switches_per_second_while(size.idle_ms), "/s");
    }
}

void scale_cpu(const sizes& size)
{
    // The least CPU of a few runs each: other load only ever adds to it.
    double library_one = 1e9, library_many = 1e9, bare_one = 1e9, bare_many = 1e9;
    for (int i = 0; i < scale_reps; ++i) {
        // A braced list is evaluated left to right, so the four runs follow one another and never
        // share the process-wide CPU clock.
        const double runs[] = {library_cpu_per_mib(1, size.scale_bytes),
                               library_cpu_per_mib(size.scale_ports, size.scale_bytes),
                               bare_cpu_per_mib(1, size.scale_bytes),
                               bare_cpu_per_mib(size.scale_ports, size.scale_bytes)};
        // The helpers return -1 on failure. Zero is refused too, since these values become
        // divisors below.
        if (runs[0] <= 0 || runs[1] <= 0 || runs[2] <= 0 || runs[3] <= 0)
            return failed("scale_cpu_ratio", "a run lost data or timed out");
        // Each minimum is kept separately, so the final ratio may pair runs from different rounds.
        library_one = std::min(library_one, runs[0]);
        library_many = std::min(library_many, runs[1]);
        bare_one = std::min(bare_one, runs[2]);
        bare_many = std::min(bare_many, runs[3]);
    }
    info("scale_cpu_library_1_port", library_one * 1000, "ms/MiB");
    info("scale_cpu_library_many_ports", library_many * 1000, "ms/MiB");
    info("scale_cpu_baseline_1_port", bare_one * 1000, "ms/MiB");
    info("scale_cpu_baseline_many_ports", bare_many * 1000, "ms/MiB");
    info("scale_cpu_baseline_ratio", bare_many / bare_one, "");
    // Near 1 means that spreading the same bytes over more ports costs nothing extra; 0.012
    // against 0.010 s/MiB gives 1.2.
    figure("scale_cpu_ratio", library_many / library_one);
}

} // namespace zr_bench
