// SPDX-License-Identifier: MIT
// loop:// through the manager: how fast bytes written come back, and the
// round trip of a small block. The line has no device, so these show the
// library's own cost per byte and per block (information, no target).
#include "bench_streams.h"
#include "e2e.h"
#include "proc_stats.h"

namespace zr_bench {

namespace {

constexpr int echo_size = 64;
constexpr int block_size = 64 * 1024;
constexpr int in_flight_blocks = 16; // sent ahead of what came back
constexpr int timeout_ms = 60000;

using byte_block = QSharedPointer<QByteArray>;
const auto raw_recv = QOverload<const QString&, byte_block>::of(&zr_serial_manager::signal_data_recv);

qint64 loop_bytes()
{
    return qEnvironmentVariableIsSet("ZR_BENCH_QUICK") ? 64ll << 20 : 512ll << 20;
}

// MiB/s of total bytes written in blocks and read back, a window of
// blocks in flight; 0 when they did not all come back.
double loop_receive_mib_s(zr_serial_manager* manager, const QString& name, qint64 total)
{
    const byte_block payload = byte_block::create(pattern(block_size, 3));
    qint64 sent = 0;
    qint64 got = 0;
    waiter all;
    const auto send_more = [&] {
        while (sent < total && sent - got < qint64(in_flight_blocks) * block_size) {
            manager->on_data_send(name, payload);
            sent += block_size;
        }
    };
    const auto connection = QObject::connect(manager, raw_recv, [&](const QString& sn, byte_block block) {
        if (sn != name)
            return;
        got += block->size();
        if (got >= total)
            all.finish();
        else
            send_more();
    });
    const steady::time_point start = steady::now();
    send_more();
    all.wait(timeout_ms);
    const steady::time_point end = steady::now();
    QObject::disconnect(connection);
    return got == total ? double(total) / double(1 << 20) / seconds_between(start, end) : 0;
}

} // namespace

void loop_port(const sizes& size)
{
    const QString name = QStringLiteral("loop://bench");
    zr_serial_manager* manager = fresh_manager();
    if (!open_library_ports(manager, {name}, 1)) {
        failed("loop_rx_mibps", "the loop did not open");
        failed("loop_rtt_us", "the loop did not open");
        fresh_manager();
        return;
    }
    run_events_for(100);
    const double rtt = block_round_trip_us(manager, name, echo_size, size.latency_frames, timeout_ms);
    const double rx = loop_receive_mib_s(manager, name, loop_bytes());
    fresh_manager();
    if (rx > 0)
        figure("loop_rx_mibps", rx);
    else
        failed("loop_rx_mibps", "not every byte came back");
    if (rtt > 0)
        figure("loop_rtt_us", rtt);
    else
        failed("loop_rtt_us", "a block did not come back");
}

} // namespace zr_bench
