// SPDX-License-Identifier: MIT
#include "e2e.h"

#include "bench_streams.h"
#include "proc_stats.h"

#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace zr_bench {

// Shared plumbing for the end-to-end benchmarks: it picks the workload sizes, prints results,
// plugs virtual ports, opens them through the manager and times echoed blocks. A benchmark takes a
// manager from fresh_manager, opens its ports with open_library_ports and then runs a Qt event
// loop on its own thread until data or a timeout ends the wait. Results go to stdout as bench or
// info lines, while reasons for failure go to stderr.
sizes chosen_sizes()
{
    // The values are positional, so reordering the fields of sizes would silently give them other
    // meanings. The ll suffix keeps the byte shifts in 64 bits.
    sizes size{64ll << 20, 1000000, 2000, 16, 3000, 32, 32ll << 20, 5};
    // Smaller runs for a quick look; the figures stay ratios, only noisier.
    if (qEnvironmentVariableIsSet("ZR_BENCH_QUICK")) {
        size.raw_bytes = 16ll << 20;
        size.frames = 200000;
        size.latency_frames = 500;
        size.idle_ms = 1000;
        size.scale_bytes = 8ll << 20;
        size.reps = 1;
    }
    return size;
}

bool verbose()
{
    // Read once, on the first call; a later change to the environment has no effect.
    static const bool on = qEnvironmentVariableIsSet("ZR_BENCH_VERBOSE");
    return on;
}

void figure(const char* name, double value)
{
    std::printf("bench: %s %.3f\n", name, value);
    std::fflush(stdout);
}

void info(const char* name, double value, const char* unit)
{
    std::printf("info: %s %.3f %s\n", name, value, unit);
    std::fflush(stdout);
}

// Prints the figure's name with the word failed in place of a value, so stdout still has a line
// for it. It returns void so that a void benchmark can bail out with return failed(...).
void failed(const char* name, const char* why)
{
    std::printf("bench: %s failed\n", name);
    std::fprintf(stderr, "%s: %s\n", name, why);
    std::fflush(stdout);
}

// Takes a copy because it sorts. An even count averages the middle pair: 1, 2, 4, 10 has mid 2 and
// gives (2 + 4) / 2 = 3. Empty input gives 0.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// All or nothing: one failed plug drops the devices made so far and returns an empty list, so
// callers compare the size with what they asked for.
devices plug_devices(int count)
{
    // Names are never reused within a run: a closed port is released by
    // its channel's thread a little later.
    static int next = 0;
    devices list;
    for (int i = 0; i < count; ++i) {
        QString error;
        auto dev = vport::plug(QStringLiteral("ttyUSB%1").arg(next++), &error);
        if (!dev) {
            std::fprintf(stderr, "cannot plug a virtual port: %s\n", qPrintable(error));
            return {};
        }
        list.push_back(std::move(dev));
    }
    return list;
}

QStringList names_of(const devices& list)
{
    QStringList names;
    for (const auto& dev : list)
        names << dev->name();
    return names;
}

void waiter::finish()
{
    // The flag must be set as well as the loop quit: quitting a loop that is not running yet does
    // nothing, and wait() then relies on the flag to return at once.
    m_finished = true;
    m_loop.quit();
}

bool waiter::wait(int timeout_ms)
{
    if (m_finished)
        return true;
    QTimer::singleShot(timeout_ms, &m_loop, &QEventLoop::quit);
    m_loop.exec();
    return m_finished;
}

bool open_library_ports(zr_serial_manager* manager, const QStringList& names, int raw_mode)
{
    int opened = 0;
    int outcomes = 0;
    waiter all_reported;
    // Connected before the first open, so a report that comes early is still counted.
    const auto connection = QObject::connect(manager, &zr_serial_manager::signal_state_changed,
        [&](const QString& sn, SerialErrorType err) {
            if (!names.contains(sn) || (err != SerialNoError && err != SerialOpenFailed))
                return;
            opened += err == SerialNoError;
            if (++outcomes == names.size())
                all_reported.finish();
        });
    for (const QString& name : names) {
        tagSerialParam param;
        param.raw_mode = raw_mode;
        param.com_name = name;
        param.baud_rate = 115200;
        // A refused open is counted here as an outcome of its own, since the wait ends only when
        // there is one outcome per name.
        if (manager->open(param) != 0)
            ++outcomes;
    }
    // Needed when the last outcome came from a refusal in the loop above, where no signal handler
    // runs to notice that the count is complete.
    if (outcomes == names.size())
        all_reported.finish();
    all_reported.wait(30000);
    QObject::disconnect(connection);
    return opened == names.size();
}

zr_serial_manager* fresh_manager()
{
    zr_singleton<zr_serial_manager>::uninstance();
    return zr_singleton<zr_serial_manager>::instance();
}

double block_round_trip_us(zr_serial_manager* manager, const QString& name, int size, int count, int timeout_ms)
{
    using byte_block = QSharedPointer<QByteArray>;
    const byte_block payload = byte_block::create(pattern(size, 11));
    int got = 0;
    steady::time_point arrived;
    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    const auto connection = QObject::connect(
        manager, QOverload<const QString&, byte_block>::of(&zr_serial_manager::signal_data_recv),
        [&](const QString& sn, byte_block block) {
            if (sn != name)
                return;
            // The echo may come back in several pieces, so the sizes are added up until the whole
            // block is there.
            got += block->size();
            if (got >= size) {
                arrived = steady::now();
                loop.quit();
            }
        });
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        got = 0;
        const steady::time_point sent = steady::now();
        manager->on_data_send(name, payload);
        guard.start(timeout_ms);
        // If the echo already arrived during the send, its quit() hit a loop that was not running,
        // and exec() would then sit until the guard fires.
        if (got < size)
            loop.exec();
        guard.stop();
        if (got != size)
            break;
        samples.push_back(seconds_between(sent, arrived) * 1e6);
    }
    QObject::disconnect(connection);
    // One missing or oversized echo voids the whole series, and 0 tells the caller so.
    return int(samples.size()) == count ? median(samples) : 0;
}

void run_events_for(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace zr_bench
