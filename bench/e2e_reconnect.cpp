// SPDX-License-Identifier: MIT
// How long a returning device waits for data with auto-reconnect on: the
// device is unplugged, the port notices, and the device comes back under
// the same name sending a marker until the host receives it. The figure is
// the median time from the re-plug to the first marker byte in the host.
#include "e2e.h"
#include "proc_stats.h"

#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace zr_bench {

namespace {

constexpr int notice_ms = 300;
constexpr int marker_every_ms = 5;
constexpr int return_timeout_ms = 20000;
const char marker = 'M';

// Writes the marker to fd every few milliseconds until stopped.
class marker_writer
{
public:
    explicit marker_writer(int fd)
        : m_thread([this, fd] {
            while (!m_stop) {
                // A full line (EAGAIN) only means the host is not reading yet.
                if (::write(fd, &marker, 1) < 0 && errno != EAGAIN && errno != EINTR)
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(marker_every_ms));
            }
        })
    {
    }
    ~marker_writer()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Milliseconds from re-plug to the first marker in the host; negative on failure.
double one_return()
{
    devices devs = plug_devices(1);
    zr_serial_manager* manager = fresh_manager();
    if (devs.size() != 1)
        return -1;
    const QString name = devs[0]->name();
    manager->set_auto_reconnect(name, true);
    if (!open_library_ports(manager, {name}, 1))
        return -1;

    // The first marker block on this port after arm(w) finishes w.
    bool got = false;
    steady::time_point arrived;
    waiter* wanted = nullptr;
    const auto connection = QObject::connect(manager,
        QOverload<const QString&, QSharedPointer<QByteArray>>::of(&zr_serial_manager::signal_data_recv),
        [&](const QString& sn, QSharedPointer<QByteArray> block) {
            if (sn != name || got || !wanted || !block->contains(marker))
                return;
            got = true;
            arrived = steady::now();
            wanted->finish();
        });
    auto arm = [&](waiter& w) {
        got = false;
        wanted = &w;
    };
    // Data flows before the device goes away.
    waiter flowing;
    arm(flowing);
    {
        marker_writer writer(devs[0]->fd());
        flowing.wait(return_timeout_ms);
    }
    double ms = -1;
    if (flowing.finished()) {
        run_events_for(50); // the rest of the markers in flight
        wanted = nullptr;
        devs[0]->unplug();
        run_events_for(notice_ms);
        QString error;
        devs[0] = vport::plug(name, &error);
        const steady::time_point replugged = steady::now();
        waiter back;
        arm(back);
        if (devs[0]) {
            marker_writer writer(devs[0]->fd());
            if (back.wait(return_timeout_ms))
                ms = seconds_between(replugged, arrived) * 1000;
        } else {
            std::fprintf(stderr, "cannot plug %s again: %s\n", qPrintable(name), qPrintable(error));
        }
        wanted = nullptr;
    }
    QObject::disconnect(connection);
    fresh_manager();
    return ms;
}

} // namespace

void reconnect_return(const sizes&)
{
    const int reps = qEnvironmentVariableIsSet("ZR_BENCH_QUICK") ? 1 : 3;
    std::vector<double> times;
    for (int i = 0; i < reps; ++i) {
        const double ms = one_return();
        if (ms < 0)
            return failed("reconnect_after_return_ms", "no data after the device came back");
        if (verbose())
            std::fprintf(stderr, "  back after %.1f ms\n", ms);
        times.push_back(ms);
    }
    info("reconnect_after_return_max", *std::max_element(times.begin(), times.end()), "ms");
    figure("reconnect_after_return_ms", median(times));
}

} // namespace zr_bench
