// SPDX-License-Identifier: MIT
// Throughput, library against the baseline on ports of the same rig:
// raw bytes device -> host and host -> device, and frames device -> host.
#include "bare_port.h"
#include "baseline_frame_parser.h"
#include "bench_streams.h"
#include "device_pump.h"
#include "e2e.h"
#include "paired_runs.h"
#include "proc_stats.h"

#include <QCoreApplication>

#include <cstdio>
#include <functional>
#include <future>

namespace zr_bench {

namespace {

constexpr int run_timeout_ms = 120000;
constexpr int tx_block_size = 64 * 1024;
// The cyclic source of raw runs: a whole number of send blocks.
constexpr int source_size = 16 * tx_block_size;

const QByteArray& raw_source()
{
    static const QByteArray bytes = pattern(source_size, 3);
    return bytes;
}

using byte_block = QSharedPointer<QByteArray>;
using frame_ptr = QSharedPointer<ZrSerialFrame>;

// Both sides of one comparison, each on a port of its own.
struct pair_of_ports
{
    devices devs;
    zr_serial_manager* manager = nullptr;
    std::unique_ptr<bare_port> bare;
    QString library_name;

    // The library lets go of its port before the device goes away.
    ~pair_of_ports()
    {
        bare.reset();
        if (manager)
            fresh_manager();
    }

    bool set_up(int raw_mode)
    {
        devs = plug_devices(2);
        if (devs.size() != 2)
            return false;
        manager = fresh_manager();
        library_name = devs[0]->name();
        if (!open_library_ports(manager, {library_name}, raw_mode))
            return false;
        bare.reset(new bare_port(devs[1]->name()));
        return bare->is_open();
    }
    vport::device& library_dev() { return *devs[0]; }
    vport::device& bare_dev() { return *devs[1]; }
};

// Seconds from the first byte written at the device to the last one in
// the host's receiver; negative when the bytes did not all arrive intact.
double library_rx_once(pair_of_ports& ports, qint64 total)
{
    cyclic_check check(raw_source());
    waiter done;
    const auto connection = QObject::connect(ports.manager,
        QOverload<const QString&, byte_block>::of(&zr_serial_manager::signal_data_recv),
        [&](const QString&, byte_block block) {
            check.feed(block->constData(), block->size());
            if (check.seen() >= total || !check.ok())
                done.finish();
        });
    const steady::time_point start = steady::now();
    device_writer writer({ports.library_dev().fd()}, raw_source(), total);
    const bool finished = done.wait(run_timeout_ms);
    const steady::time_point end = steady::now();
    writer.join();
    QObject::disconnect(connection);
    if (!finished || !check.ok() || check.seen() != total || !writer.ok())
        return -1;
    return seconds_between(start, end);
}

double bare_rx_once(pair_of_ports& ports, qint64 total)
{
    cyclic_check check(raw_source());
    std::promise<steady::time_point> done;
    bool reported = false;
    ports.bare->set_callback([&](const QByteArray& block) {
        check.feed(block.constData(), block.size());
        if (!reported && (check.seen() >= total || !check.ok())) {
            reported = true;
            done.set_value(steady::now());
        }
    });
    std::future<steady::time_point> end = done.get_future();
    const steady::time_point start = steady::now();
    device_writer writer({ports.bare_dev().fd()}, raw_source(), total);
    const bool finished = end.wait_for(std::chrono::milliseconds(run_timeout_ms)) == std::future_status::ready;
    writer.join();
    ports.bare->set_callback({});
    if (!finished || !check.ok() || check.seen() != total || !writer.ok())
        return -1;
    return seconds_between(start, end.get());
}

// The baseline once more, handing every block to the host's thread with a
// queued call, as a host that wants its data there would.
double bare_rx_queued_once(pair_of_ports& ports, qint64 total)
{
    cyclic_check check(raw_source());
    waiter done;
    QObject host;
    ports.bare->set_callback([&](const QByteArray& block) {
        QMetaObject::invokeMethod(&host, [&check, &done, block, total] {
            check.feed(block.constData(), block.size());
            if (check.seen() >= total || !check.ok())
                done.finish();
        }, Qt::QueuedConnection);
    });
    const steady::time_point start = steady::now();
    device_writer writer({ports.bare_dev().fd()}, raw_source(), total);
    const bool finished = done.wait(run_timeout_ms);
    const steady::time_point end = steady::now();
    writer.join();
    ports.bare->set_callback({});
    QCoreApplication::removePostedEvents(&host);
    if (!finished || !check.ok() || check.seen() != total || !writer.ok())
        return -1;
    return seconds_between(start, end);
}

QList<byte_block> tx_blocks()
{
    QList<byte_block> blocks;
    for (int at = 0; at < source_size; at += tx_block_size)
        blocks << byte_block::create(raw_source().mid(at, tx_block_size));
    return blocks;
}

// Seconds from the first send to the last byte read at the device.
double library_tx_once(pair_of_ports& ports, qint64 total)
{
    static const QList<byte_block> blocks = tx_blocks();
    device_reader reader(ports.library_dev().fd(), raw_source(), total);
    const steady::time_point start = steady::now();
    for (qint64 sent = 0, i = 0; sent < total; sent += tx_block_size, ++i)
        ports.manager->on_data_send(ports.library_name, blocks[int(i % blocks.size())]);
    reader.join();
    return reader.ok() ? seconds_between(start, reader.finished_at()) : -1;
}

double bare_tx_once(pair_of_ports& ports, qint64 total)
{
    static const QList<byte_block> blocks = tx_blocks();
    device_reader reader(ports.bare_dev().fd(), raw_source(), total);
    const steady::time_point start = steady::now();
    for (qint64 sent = 0, i = 0; sent < total; sent += tx_block_size, ++i)
        ports.bare->write(*blocks[int(i % blocks.size())]);
    reader.join();
    return reader.ok() ? seconds_between(start, reader.finished_at()) : -1;
}

// Frames in order with nothing missing: the sequence numbers count up.
struct frame_count
{
    quint32 next = 0;
    bool ok = true;
    void take(const ZrSerialFrame& frame)
    {
        ok = ok && frame_seq(frame) == next;
        ++next;
    }
};

double library_frames_once(pair_of_ports& ports, const QByteArray& stream, int frames)
{
    frame_count count;
    waiter done;
    const auto connection = QObject::connect(ports.manager,
        QOverload<const QString&, frame_ptr>::of(&zr_serial_manager::signal_data_recv),
        [&](const QString&, frame_ptr frame) {
            count.take(*frame);
            if (int(count.next) == frames || !count.ok)
                done.finish();
        });
    const steady::time_point start = steady::now();
    device_writer writer({ports.library_dev().fd()}, stream, stream.size());
    const bool finished = done.wait(run_timeout_ms);
    const steady::time_point end = steady::now();
    writer.join();
    QObject::disconnect(connection);
    if (!finished || !count.ok || !writer.ok())
        return -1;
    return seconds_between(start, end);
}

double bare_frames_once(pair_of_ports& ports, const QByteArray& stream, int frames)
{
    frame_count count;
    baseline_frame_parser parser;
    std::promise<steady::time_point> done;
    bool reported = false;
    ports.bare->set_callback([&](const QByteArray& block) {
        parser.feed(block, [&](const ZrSerialFrame& frame) { count.take(frame); });
        if (!reported && (int(count.next) == frames || !count.ok)) {
            reported = true;
            done.set_value(steady::now());
        }
    });
    std::future<steady::time_point> end = done.get_future();
    const steady::time_point start = steady::now();
    device_writer writer({ports.bare_dev().fd()}, stream, stream.size());
    const bool finished = end.wait_for(std::chrono::milliseconds(run_timeout_ms)) == std::future_status::ready;
    writer.join();
    ports.bare->set_callback({});
    if (!finished || !count.ok || !writer.ok())
        return -1;
    return seconds_between(start, end.get());
}

// The baseline once more, but handing every frame to the host's thread
// with one queued call, as a host that wants its frames there would: what
// Qt's cross-thread delivery costs per frame, library or not.
double bare_frames_queued_once(pair_of_ports& ports, const QByteArray& stream, int frames)
{
    frame_count count;
    baseline_frame_parser parser;
    waiter done;
    QObject host;
    ports.bare->set_callback([&](const QByteArray& block) {
        parser.feed(block, [&](const ZrSerialFrame& frame) {
            QMetaObject::invokeMethod(&host, [&count, &done, frame, frames] {
                count.take(frame);
                if (int(count.next) == frames || !count.ok)
                    done.finish();
            }, Qt::QueuedConnection);
        });
    });
    const steady::time_point start = steady::now();
    device_writer writer({ports.bare_dev().fd()}, stream, stream.size());
    const bool finished = done.wait(run_timeout_ms);
    const steady::time_point end = steady::now();
    writer.join();
    ports.bare->set_callback({});
    // Calls still queued refer to this frame's locals.
    QCoreApplication::removePostedEvents(&host);
    if (!finished || !count.ok || !writer.ok())
        return -1;
    return seconds_between(start, end);
}

// Interleaves library and baseline runs, reps of each, and prints the ratio
// of their rates (amount per second), plus, for information, the median
// rate of each side and what it cost the process in CPU time and context
// switches.
template <typename LibraryRun, typename BareRun>
void compare(const char* name, const char* unit, double amount, int reps,
             LibraryRun&& library_run, BareRun&& bare_run)
{
    struct side
    {
        std::vector<double> rates, cpu, switches;
        const char* unit;
        bool measure(double amount, const std::function<double()>& run)
        {
            const double cpu_before = process_cpu_seconds();
            const quint64 switches_before = process_context_switches();
            const double seconds = run();
            if (seconds <= 0)
                return false;
            cpu.push_back((process_cpu_seconds() - cpu_before) * 1000 / amount);
            switches.push_back(double(process_context_switches() - switches_before) / amount);
            rates.push_back(amount / seconds);
            if (verbose())
                std::fprintf(stderr, "  run %.1f %s/s, %.2f ms CPU and %.0f switches per %s\n",
                             rates.back(), unit, cpu.back(), switches.back(), unit);
            return true;
        }
        void print(const char* name, const char* who, const char* unit) const
        {
            const QByteArray prefix = QByteArray(name) + "_" + who;
            info(prefix.constData(), median(rates), (QByteArray(unit) + "/s").constData());
            info((prefix + "_cpu").constData(), median(cpu), ("ms/" + QByteArray(unit)).constData());
            info((prefix + "_switches").constData(), median(switches), ("/" + QByteArray(unit)).constData());
        }
    } library{{}, {}, {}, unit}, bare{{}, {}, {}, unit};
    // Who goes first alternates, so neither side always meets a warm or a
    // cold machine.
    for (int i = 0; i < 2 * reps; ++i) {
        const bool library_turn = i % 4 == 0 || i % 4 == 3;
        if (verbose())
            std::fprintf(stderr, "%s %s\n", name, library_turn ? "library" : "baseline");
        if (library_turn ? !library.measure(amount, library_run) : !bare.measure(amount, bare_run))
            return failed(name, library_turn ? "the library's run lost or garbled data, or timed out"
                                             : "the baseline's run lost or garbled data, or timed out");
    }
    library.print(name, "library", unit);
    bare.print(name, "baseline", unit);
    // Run k of each side ran next to the other's run k, under much the same
    // load from the rest of the machine: the median of those pairs' ratios.
    std::vector<double> ratios;
    for (size_t k = 0; k < library.rates.size(); ++k)
        ratios.push_back(library.rates[k] / bare.rates[k]);
    paired_figure(name, ratios);
}

} // namespace

void raw_rx(const sizes& size)
{
    pair_of_ports ports;
    if (!ports.set_up(1))
        return failed("raw_rx_ratio", "cannot open the ports");
    const qint64 total = size.raw_bytes;
    compare("raw_rx_ratio", "MiB", double(total) / (1 << 20), size.reps,
            [&] { return library_rx_once(ports, total); },
            [&] { return bare_rx_once(ports, total); });
    std::vector<double> rates;
    for (int i = 0; i < size.reps; ++i) {
        const double seconds = bare_rx_queued_once(ports, total);
        if (seconds > 0)
            rates.push_back(double(total) / (1 << 20) / seconds);
    }
    if (int(rates.size()) == size.reps)
        info("raw_rx_baseline_queued_to_host", median(rates), "MiB/s");
}

void raw_tx(const sizes& size)
{
    pair_of_ports ports;
    if (!ports.set_up(1))
        return failed("raw_tx_ratio", "cannot open the ports");
    const qint64 total = size.raw_bytes;
    compare("raw_tx_ratio", "MiB", double(total) / (1 << 20), size.reps,
            [&] { return library_tx_once(ports, total); },
            [&] { return bare_tx_once(ports, total); });
}

void frame_rx(const sizes& size)
{
    pair_of_ports ports;
    if (!ports.set_up(0))
        return failed("frame_rx_ratio", "cannot open the ports");
    const QByteArray stream = frame_stream(size.frames);
    compare("frame_rx_ratio", "kframe", size.frames / 1000.0, size.reps,
            [&] { return library_frames_once(ports, stream, size.frames); },
            [&] { return bare_frames_once(ports, stream, size.frames); });
    std::vector<double> rates;
    for (int i = 0; i < size.reps; ++i) {
        const double seconds = bare_frames_queued_once(ports, stream, size.frames);
        if (seconds > 0)
            rates.push_back(size.frames / 1000.0 / seconds);
    }
    if (int(rates.size()) == size.reps)
        info("frame_rx_baseline_queued_to_host", median(rates), "kframe/s");
}

} // namespace zr_bench
