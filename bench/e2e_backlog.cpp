// SPDX-License-Identifier: MIT
// What a stalled host costs in memory: a frame port streamed at full speed
// while the host's thread does not run its event loop. The figure is the
// growth of the resident set over the line bytes of the stall; afterwards
// every frame must still arrive, in order.
#include "bench_streams.h"
#include "e2e.h"
#include "line_pump.h"
#include "proc_stats.h"

#include <QElapsedTimer>

#include <cstdio>
#include <thread>

namespace zr_bench {

namespace {

constexpr int source_frames = 1 << 16;
constexpr int settle_ms = 300;
constexpr int drain_timeout_ms = 120000;

} // namespace

void frame_backlog(const sizes&)
{
    const char* name = "frame_backlog_bytes_per_line_byte";
    const int stall_ms = qEnvironmentVariableIsSet("ZR_BENCH_QUICK") ? 2000 : 5000;
    static const QByteArray source = frame_stream(source_frames);
    devices devs = plug_devices(1);
    zr_serial_manager* manager = fresh_manager();
    if (devs.size() != 1 || !open_library_ports(manager, names_of(devs), 0))
        return failed(name, "cannot open the port");
    quint32 next = 0;
    qint64 frames = 0;
    bool in_order = true;
    const auto connection = QObject::connect(manager,
        QOverload<const QString&, QSharedPointer<ZrSerialFrame>>::of(&zr_serial_manager::signal_data_recv),
        [&](const QString&, QSharedPointer<ZrSerialFrame> frame) {
            in_order = in_order && frame_seq(*frame) == next;
            next = (next + 1) % source_frames;
            ++frames;
        });
    run_events_for(settle_ms);

    const qint64 rss_before = process_rss_bytes();
    qint64 line_bytes = 0;
    qint64 rss_after = 0;
    qint64 total = 0;
    bool writer_ok = false;
    {
        flood_writer writer(devs[0]->fd(), source);
        std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
        rss_after = process_rss_bytes();
        line_bytes = writer.written();
        writer.stop();
        total = writer.written();
        writer_ok = writer.ok();
    }
    QElapsedTimer drain;
    drain.start();
    while (frames < total / 24 && drain.elapsed() < drain_timeout_ms)
        run_events_for(20);
    run_events_for(100); // anything beyond the count shows up too
    QObject::disconnect(connection);
    fresh_manager();

    info("frame_backlog_line_bytes", double(line_bytes), "B");
    info("frame_backlog_rss_growth", double(rss_after - rss_before), "B");
    info("frame_backlog_frames_sent", double(total / 24), "");
    info("frame_backlog_frames_received", double(frames), "");
    if (!writer_ok || line_bytes <= 0 || rss_before < 0 || rss_after < 0)
        return failed(name, "the device could not write, or no memory figure");
    if (frames != total / 24 || !in_order)
        return failed(name, "frames went missing or out of order after the stall");
    figure(name, double(rss_after - rss_before) / double(line_bytes));
}

} // namespace zr_bench
