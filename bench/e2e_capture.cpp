// SPDX-License-Identifier: MIT
// What a capture costs a port: raw receive throughput on one virtual port
// with a capture running against without, runs interleaved in one process.
#include "bench_streams.h"
#include "device_pump.h"
#include "e2e.h"
#include "paired_runs.h"

#include <QTemporaryDir>


namespace zr_bench {

namespace {

constexpr int run_timeout_ms = 120000;

// Returns the seconds from just before the device starts writing until total bytes have arrived,
// or -1 on a timeout, a failed write, or wrong or surplus bytes.
double rx_once(zr_serial_manager* manager, vport::device& device, const QByteArray& source, qint64 total)
{
    cyclic_check check(source);
    waiter done;
    const auto connection = QObject::connect(manager,
        QOverload<const QString&, QSharedPointer<QByteArray>>::of(&zr_serial_manager::signal_data_recv),
        [&](const QString&, QSharedPointer<QByteArray> block) {
            check.feed(block->constData(), block->size());
            // A mismatch ends the wait at once, since such a run is discarded anyway and need not
            // use up the timeout.
            if (check.seen() >= total || !check.ok())
                done.finish();
        });
    // Taken before the writer exists, because its constructor already starts sending.
    const steady::time_point start = steady::now();
    device_writer writer({device.fd()}, source, total);
    const bool finished = done.wait(run_timeout_ms);
    const steady::time_point end = steady::now();
    writer.join();
    // The handler refers to locals of this call, while the manager lives on into the next run.
    QObject::disconnect(connection);
    if (!finished || !check.ok() || check.seen() != total || !writer.ok())
        return -1;
    return seconds_between(start, end);
}

} // namespace

void capture_rx(const sizes& size)
{
    const char* name = "capture_rx_ratio";
    QTemporaryDir dir;
    devices devs = plug_devices(1);
    if (devs.size() != 1 || !dir.isValid())
        return failed(name, "cannot plug a port");
    zr_serial_manager* manager = fresh_manager();
    const QString port = devs[0]->name();
    if (!open_library_ports(manager, {port}, 1))
        return failed(name, "cannot open the port");
    const QByteArray source = pattern(1 << 20, 5);
    const qint64 total = size.raw_bytes;
    // Rates are MiB over seconds: 64 MiB received in 0.5 s gives 128 MiB/s.
    const double mib = double(total) / (1 << 20);
    const QString path = dir.filePath(QStringLiteral("rx.pcap"));
    const paired_ratios runs = run_pairs(
        paired_count(),
        [&]() -> double {
            // Starting and stopping the capture fall outside the time rx_once takes. A run that
            // fails yields the rate 0.
            if (!manager->start_capture(port, path))
                return 0;
            const double seconds = rx_once(manager, *devs[0], source, total);
            // Stopped even when the run failed, so that the plain run on the same port has no
            // capture going.
            manager->stop_capture(port);
            return seconds > 0 ? mib / seconds : 0;
        },
        [&]() -> double {
            const double seconds = rx_once(manager, *devs[0], source, total);
            return seconds > 0 ? mib / seconds : 0;
        },
        name);
    if (runs.ok) {
        info("capture_rx_captured", median(runs.library), "MiB/s");
        info("capture_rx_plain", median(runs.baseline), "MiB/s");
    }
    paired_figure(name, runs);
    // Closes the port while devs still holds its device and dir still holds the capture file; both
    // go on return.
    fresh_manager();
}

} // namespace zr_bench
