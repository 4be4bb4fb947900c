// SPDX-License-Identifier: MIT
// Shared pieces of the end-to-end benchmark: sizes, result lines, virtual
// ports and the library's side of a run.
#ifndef E2E_H
#define E2E_H

#include "vport_rig.h"
#include "zr_serial_manager.h"

#include <QEventLoop>
#include <QStringList>

#include <memory>
#include <vector>

namespace zr_bench {

struct sizes
{
    qint64 raw_bytes;     // per raw throughput run
    int frames;           // per frame throughput run
    int latency_frames;   // per latency mode
    int idle_ports;
    int idle_ms;
    int scale_ports;
    qint64 scale_bytes;   // in all, spread over the ports
    int reps;             // library and baseline runs, interleaved
};

sizes chosen_sizes();

// ZR_BENCH_VERBOSE=1: every run's numbers on stderr.
bool verbose();

// "bench: NAME VALUE", read by scripts.
void figure(const char* name, double value);
// "info: NAME VALUE UNIT", for people.
void info(const char* name, double value, const char* unit);
// A run that could not be measured.
void failed(const char* name, const char* why);

double median(std::vector<double> values);

// Virtual ports with fresh names, unplugged when the list goes.
using devices = std::vector<std::unique_ptr<vport::device>>;
devices plug_devices(int count);
QStringList names_of(const devices& list);

// Runs the event loop until finish() or the timeout; true if finished.
class waiter
{
public:
    void finish();
    bool wait(int timeout_ms);
    bool finished() const { return m_finished; }

private:
    QEventLoop m_loop;
    bool m_finished = false;
};

// Opens every name in the manager and waits until each has reported its
// outcome; true if every port opened.
bool open_library_ports(zr_serial_manager* manager, const QStringList& names, int raw_mode);
// Closes them, releases the manager (which waits for its channels) and
// takes a fresh one, so the next scenario starts from nothing.
zr_serial_manager* fresh_manager();

// Median microseconds from sending a block of size bytes to name until as
// many have come back, over count round trips; 0 when one did not come back.
double block_round_trip_us(zr_serial_manager* manager, const QString& name, int size, int count, int timeout_ms);

// Runs the event loop for a while, e.g. to let threads settle.
void run_events_for(int ms);

// The scenarios.
void raw_rx(const sizes& size);
void raw_tx(const sizes& size);
void frame_rx(const sizes& size);
void frame_latency(const sizes& size);
void idle_wakeups(const sizes& size);
void scale_cpu(const sizes& size);
void line_rate_cpu(const sizes& size);
void frame_backlog(const sizes& size);
void reconnect_return(const sizes& size);
void remote_port(const sizes& size);
void remote_tls_port(const sizes& size);
void loop_port(const sizes& size);
void scale_ports(const sizes& size);
void lines_rx(const sizes& size);
void request_rtt(const sizes& size);
void neighbour_fairness(const sizes& size);
void fleet(const sizes& size);
// A fleet variant in its own process: "fleet_variant library|bare [spread]".
int fleet_variant(int argc, char** argv);
void capture_rx(const sizes& size);
void fleet_tcp_open(const sizes& size);
// Its variant: "fleet_tcp_variant library|bare".
int fleet_tcp_variant(int argc, char** argv);

} // namespace zr_bench

#endif // E2E_H
