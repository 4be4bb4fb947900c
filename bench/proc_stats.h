// What the process costs the machine, read from the kernel.
#ifndef PROC_STATS_H
#define PROC_STATS_H

#include <QtGlobal>

#include <chrono>

namespace zr_bench {

using steady = std::chrono::steady_clock;

inline double seconds_between(steady::time_point from, steady::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// CPU time of the whole process (every thread), in seconds.
double process_cpu_seconds();

// Voluntary plus involuntary context switches of every thread of the
// process, summed from /proc/self/task/*/status.
quint64 process_context_switches();

} // namespace zr_bench

#endif // PROC_STATS_H
