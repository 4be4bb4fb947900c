// SPDX-License-Identifier: MIT
// Latency of one frame, from its last byte written at the device to the
// frame in the host's slot, against a 24-byte block on the same path in
// raw mode. Frames go one at a time, with a pause between them so every
// thread is asleep when the next one comes, as with sparse traffic.
#include "bare_port.h"
#include "bench_streams.h"
#include "e2e.h"
#include "proc_stats.h"

#include <QTimer>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <unistd.h>

namespace zr_bench {

namespace {

// Times single 24-byte messages over three paths: the manager in raw mode, the manager in frame
// mode, and a bare port without the manager. library_latencies waits in an event loop and
// bare_latencies on a condition variable, but both return one sample per message or an empty
// vector, so frame_latency can detect a loss with empty(). Raw and framed results are required for
// the reported ratio, while the bare ones only add information lines.
constexpr int pause_us = 1000;
// The limit for each single sample; one expiry ends the whole series.
constexpr int sample_timeout_ms = 10000;

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Nearest rank, turned into a zero-based index: with 2000 values p50 is ceil(1000) - 1 = 999
    // and p99 is 1979. The result is a measured sample, never an average of two.
    const size_t at = size_t(std::ceil(p / 100.0 * double(values.size()))) - 1;
    return values[std::min(at, values.size() - 1)];
}

// Microseconds per sample, or empty when one did not arrive.
std::vector<double> library_latencies(zr_serial_manager* manager, vport::device& dev, int frame_mode,
                                      const QByteArray& frames, int count)
{
    std::vector<double> out;
    steady::time_point arrived;
    int got_bytes = 0;
    bool got = false;
    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    QMetaObject::Connection connection;
    if (frame_mode) {
        // One signal is one whole frame here, so the first one completes the sample without
        // counting bytes.
        connection = QObject::connect(manager,
            QOverload<const QString&, QSharedPointer<ZrSerialFrame>>::of(&zr_serial_manager::signal_data_recv),
            [&](const QString&, QSharedPointer<ZrSerialFrame>) {
                arrived = steady::now();
                got = true;
                loop.quit();
            });
    } else {
        connection = QObject::connect(manager,
            QOverload<const QString&, QSharedPointer<QByteArray>>::of(&zr_serial_manager::signal_data_recv),
            [&](const QString&, QSharedPointer<QByteArray> block) {
                // Raw blocks need not match the writes, so a sample is complete only when 24 bytes
                // have added up.
                got_bytes += block->size();
                if (got_bytes >= 24) {
                    arrived = steady::now();
                    got = true;
                    loop.quit();
                }
            });
    }
    for (int i = 0; i < count; ++i) {
        ::usleep(pause_us);
        got = false;
        got_bytes = 0;
        // Message i starts at byte 24 * i, so frames must hold at least 24 * count bytes.
        const char* frame = frames.constData() + 24 * i;
        if (::write(dev.fd(), frame, 24) != 24)
            break;
        const steady::time_point written = steady::now();
        guard.start(sample_timeout_ms);
        loop.exec();
        guard.stop();
        if (!got)
            break;
        out.push_back(seconds_between(written, arrived) * 1e6);
    }
    QObject::disconnect(connection);
    // A partial series is thrown away, so a lost message cannot pass as a good median over fewer
    // samples.
    if (int(out.size()) != count)
        out.clear();
    return out;
}

// The same path without the library: the block in the port thread's callback.
std::vector<double> bare_latencies(bare_port& port, vport::device& dev, const QByteArray& frames, int count)
{
    // Guards got, got_bytes and arrived, which the port's thread writes and this thread reads.
    std::mutex mutex;
    std::condition_variable wake;
    steady::time_point arrived;
    int got_bytes = 0;
    bool got = false;
    port.set_callback([&](const QByteArray& block) {
        std::lock_guard<std::mutex> lock(mutex);
        got_bytes += block.size();
        if (got_bytes >= 24) {
            arrived = steady::now();
            got = true;
            wake.notify_one();
        }
    });
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
        ::usleep(pause_us);
        // Held over the reset, the write and the clock reading. The callback cannot record an
        // arrival until wait_for releases the lock, so arrived is never earlier than written.
        std::unique_lock<std::mutex> lock(mutex);
        got = false;
        got_bytes = 0;
        if (::write(dev.fd(), frames.constData() + 24 * i, 24) != 24)
            break;
        const steady::time_point written = steady::now();
        // The predicate ignores spurious wakeups and keeps waiting while only part of the block is
        // in.
        if (!wake.wait_for(lock, std::chrono::milliseconds(sample_timeout_ms), [&] { return got; }))
            break;
        out.push_back(seconds_between(written, arrived) * 1e6);
    }
    // The callback refers to locals of this function, so it is removed before they go away.
    port.set_callback({});
    if (int(out.size()) != count)
        out.clear();
    return out;
}

} // namespace

void frame_latency(const sizes& size)
{
    devices devs = plug_devices(3);
    if (devs.size() != 3)
        return failed("frame_latency_p50_ratio", "cannot plug the ports");
    zr_serial_manager* manager = fresh_manager();
    // Two calls, because open_library_ports applies one raw_mode to all the names it is given: 1
    // for the first port, 0 for the second.
    if (!open_library_ports(manager, {devs[0]->name()}, 1) || !open_library_ports(manager, {devs[1]->name()}, 0))
        return failed("frame_latency_p50_ratio", "cannot open the ports");
    const QByteArray frames = frame_stream(size.latency_frames);

    // This argument is frame_mode, the opposite sense of raw_mode above: 0 listens for blocks on
    // the raw port, 1 for frames on the framed one. Device and mode must be changed together, or
    // the listener waits for the wrong signal.
    const std::vector<double> raw = library_latencies(manager, *devs[0], 0, frames, size.latency_frames);
    const std::vector<double> framed = library_latencies(manager, *devs[1], 1, frames, size.latency_frames);
    std::vector<double> bare;
    {
        bare_port port(devs[2]->name());
        // A bare port that does not open leaves the vector empty, which only drops the baseline
        // lines below.
        if (port.is_open())
            bare = bare_latencies(port, *devs[2], frames, size.latency_frames);
    }
    fresh_manager();
    if (raw.empty() || framed.empty())
        return failed("frame_latency_p50_ratio", "a sample did not arrive");

    info("latency_raw_block_p50", percentile(raw, 50), "us");
    info("latency_raw_block_p99", percentile(raw, 99), "us");
    info("latency_frame_p50", percentile(framed, 50), "us");
    if (!bare.empty()) {
        info("latency_baseline_block_p50", percentile(bare, 50), "us");
        info("latency_baseline_block_p99", percentile(bare, 99), "us");
    }
    // With a framed median of 60 us and a raw one of 50 us this prints 1.200.
    figure("frame_latency_p50_ratio", percentile(framed, 50) / percentile(raw, 50));
    figure("frame_latency_p99_us", percentile(framed, 99));
}

} // namespace zr_bench
