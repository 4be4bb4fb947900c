// SPDX-License-Identifier: MIT
#include "device_pump.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace zr_bench {

namespace {
// Plays the device side of the ports with a source that repeats endlessly. device_writer serves
// several descriptors from one thread, taking turns as they accept data, while device_reader
// drains one descriptor and has cyclic_check compare what arrives. Both threads start in the
// constructor and end by themselves on completion, failure or timeout. Results are final only
// after join().
constexpr int chunk_size = 64 * 1024;
constexpr int stall_timeout_ms = 30000;
} // namespace

void cyclic_check::feed(const char* data, qsizetype size)
{
    const qsizetype period = m_source.size();
    while (size > 0 && m_ok) {
        const qsizetype at = qsizetype(m_seen % period);
        // Compares up to the end of the source, then wraps: with a period of 10, 8 bytes seen and
        // 5 new ones, it checks 2 bytes at offset 8 and 3 at offset 0.
        const qsizetype n = std::min(size, period - at);
        m_ok = std::memcmp(data, m_source.constData() + at, size_t(n)) == 0;
        data += n;
        size -= n;
        m_seen += n;
    }
}

// m_thread is declared last in the class, so the members that run() uses are initialised before
// the thread starts.
device_writer::device_writer(std::vector<int> fds, QByteArray source, qint64 total_per_fd)
    : m_fds(std::move(fds))
    , m_source(std::move(source))
    , m_total(total_per_fd)
    , m_thread([this] { run(); })
{
}

device_writer::~device_writer()
{
    join();
}

void device_writer::join()
{
    if (m_thread.joinable())
        m_thread.join();
}

void device_writer::run()
{
    std::vector<qint64> done(m_fds.size(), 0);
    std::vector<pollfd> waiting;
    for (;;) {
        // Rebuilt each round without the finished descriptors, which could otherwise be writable
        // at once and keep poll from waiting.
        waiting.clear();
        for (size_t i = 0; i < m_fds.size(); ++i) {
            if (done[i] < m_total)
                waiting.push_back({m_fds[i], POLLOUT, 0});
        }
        if (waiting.empty())
            return;
        if (::poll(waiting.data(), nfds_t(waiting.size()), stall_timeout_ms) <= 0) {
            m_ok = false;
            return;
        }
        // Tries each unfinished descriptor whatever poll reported, which relies on non-blocking
        // descriptors: a blocking write would hold up the others.
        for (size_t i = 0; i < m_fds.size(); ++i) {
            if (done[i] >= m_total)
                continue;
            // Fill the line until it is full, then look at the others.
            for (;;) {
                const qsizetype at = qsizetype(done[i] % m_source.size());
                // With a 100 KiB source and 80 KiB done, this writes at most 20 KiB, and the next
                // write starts at offset 0.
                const qsizetype n = qsizetype(std::min<qint64>(
                    {qint64(chunk_size), qint64(m_source.size() - at), m_total - done[i]}));
                const ssize_t written = ::write(m_fds[i], m_source.constData() + at, size_t(n));
                if (written > 0) {
                    done[i] += written;
                    if (done[i] >= m_total)
                        break;
                    continue;
                }
                if (written < 0 && errno != EAGAIN && errno != EINTR) {
                    m_ok = false;
                    return;
                }
                break;
            }
        }
    }
}

device_reader::device_reader(int fd, QByteArray source, qint64 total, int timeout_s)
    : m_fd(fd)
    , m_check(std::move(source))
    , m_total(total)
    , m_timeout_s(timeout_s)
    , m_thread([this] { run(); })
{
}

device_reader::~device_reader()
{
    join();
}

void device_reader::join()
{
    if (m_thread.joinable())
        m_thread.join();
}

void device_reader::run()
{
    std::vector<char> chunk(chunk_size);
    const steady::time_point deadline = steady::now() + std::chrono::seconds(m_timeout_s);
    while (m_check.seen() < m_total && m_check.ok()) {
        pollfd pfd{m_fd, POLLIN, 0};
        // The short wait lets a silent line reach the deadline check below, which is made only
        // when a read brings nothing.
        if (::poll(&pfd, 1, 100) < 0 && errno != EINTR)
            return;
        const ssize_t n = ::read(m_fd, chunk.data(), chunk.size());
        if (n > 0)
            m_check.feed(chunk.data(), n);
        else if (steady::now() > deadline)
            return;
    }
    m_finished_at = steady::now();
    // The early returns leave m_ok false. Bytes beyond the total fail the run as well, since the
    // count must match exactly.
    m_ok = m_check.ok() && m_check.seen() == m_total;
}

} // namespace zr_bench
