// SPDX-License-Identifier: MIT
// The device ends of virtual ports, driven at full speed on a thread of
// their own so the host side is what the benchmarks measure.
#ifndef DEVICE_PUMP_H
#define DEVICE_PUMP_H

#include "proc_stats.h"

#include <QByteArray>

#include <atomic>
#include <thread>
#include <vector>

namespace zr_bench {

// Checks that a stream is the source repeated over and over, in any chunking.
class cyclic_check
{
public:
    explicit cyclic_check(const QByteArray& source) : m_source(source) {}
    void feed(const char* data, qsizetype size);
    bool ok() const { return m_ok; }
    qint64 seen() const { return m_seen; }

private:
    QByteArray m_source;
    qint64 m_seen = 0;
    bool m_ok = true;
};

// Writes total_per_fd bytes to each device fd, taking them from source
// cyclically. Starts at once; the destructor joins.
class device_writer
{
public:
    device_writer(std::vector<int> fds, QByteArray source, qint64 total_per_fd);
    ~device_writer();
    void join();
    bool ok() const { return m_ok; }

private:
    void run();

    std::vector<int> m_fds;
    QByteArray m_source;
    qint64 m_total;
    std::atomic<bool> m_ok{true};
    std::thread m_thread;
};

// Reads total bytes from one device fd and checks them against source
// repeated. Starts at once; wait() returns when done or after timeout_s.
class device_reader
{
public:
    device_reader(int fd, QByteArray source, qint64 total, int timeout_s = 60);
    ~device_reader();
    void join();
    bool ok() const { return m_ok; }
    steady::time_point finished_at() const { return m_finished_at; }

private:
    void run();

    int m_fd;
    cyclic_check m_check;
    qint64 m_total;
    int m_timeout_s;
    std::atomic<bool> m_ok{false};
    steady::time_point m_finished_at;
    std::thread m_thread;
};

} // namespace zr_bench

#endif // DEVICE_PUMP_H
