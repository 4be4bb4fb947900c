// SPDX-License-Identifier: MIT
// Device ends that keep a line busy for a while: paced like a real device,
// or as fast as the line takes bytes. Both write whole frames only and
// account for their own CPU, so a benchmark can leave them out of the
// process's figure.
#ifndef LINE_PUMP_H
#define LINE_PUMP_H

#include <QByteArray>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

namespace zr_bench {

// Writes frames_per_s frames a second to each device fd, a batch every
// tick_us, cycling through source (whole 24-byte frames). Starts at once.
class paced_writer
{
public:
    paced_writer(std::vector<int> fds, QByteArray source, int frames_per_s, int tick_us = 1000);
    ~paced_writer();
    paced_writer(const paced_writer&) = delete;
    paced_writer& operator=(const paced_writer&) = delete;

    // Finishes the frame in flight on every line, then returns.
    void stop();
    bool ok() const { return m_ok; }
    // CPU seconds of the writer's thread so far; callable while it runs.
    double cpu_seconds() const;
    // Bytes written to all lines, whole frames once stopped.
    qint64 written() const { return m_written; }
    // The writer thread's kernel id, to tell it apart in per-thread figures.
    int tid() const { return m_tid; }

private:
    void run();

    std::vector<int> m_fds;
    QByteArray m_source;
    int m_rate;
    int m_tick_us;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ok{true};
    std::atomic<qint64> m_written{0};
    clockid_t m_clock{};
    int m_tid = 0;
    std::atomic<bool> m_clock_ready{false};
    std::thread m_thread;
};

// Writes source cyclically to one fd as fast as the line takes it.
class flood_writer
{
public:
    flood_writer(int fd, QByteArray source);
    ~flood_writer();
    flood_writer(const flood_writer&) = delete;
    flood_writer& operator=(const flood_writer&) = delete;

    // Ends on a frame boundary, then returns.
    void stop();
    bool ok() const { return m_ok; }
    qint64 written() const { return m_written; }

private:
    void run();

    int m_fd;
    QByteArray m_source;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ok{true};
    std::atomic<qint64> m_written{0};
    std::thread m_thread;
};

} // namespace zr_bench

#endif // LINE_PUMP_H
