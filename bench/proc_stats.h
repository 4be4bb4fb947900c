// SPDX-License-Identifier: MIT
// What the process costs the machine, read from the kernel.
#ifndef PROC_STATS_H
#define PROC_STATS_H

#include <QtGlobal>

#include <chrono>
#include <vector>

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

// Resident set size of the process, in bytes.
qint64 process_rss_bytes();

// CPU seconds (user+sys) of every thread of the process, by thread id,
// from /proc/self/task/*/stat (clock-tick resolution).
struct thread_cpu
{
    int tid;
    double seconds;
};
std::vector<thread_cpu> thread_cpu_times();

} // namespace zr_bench

#endif // PROC_STATS_H
