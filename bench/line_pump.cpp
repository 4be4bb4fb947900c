// SPDX-License-Identifier: MIT
#include "line_pump.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zr_bench {

namespace {

// Two kinds of writer thread feed device ends from a cyclic byte source. Each line counts the
// bytes it has written, and that count modulo the source size is where the next write starts, so a
// short write resumes at the right byte. The paced thread derives the bytes due from elapsed time;
// the flooding one writes when poll reports room. Setting the stop flag ends either loop, and
// finish_frame then completes a frame left half written. It finds frame ends by counting, so the
// source must hold whole 24-byte frames.
constexpr qint64 frame_bytes = 24;
constexpr int stall_timeout_ms = 10000;

// One line's position in the cyclic source.
struct line_state
{
    int fd;
    qint64 done = 0; // bytes written
};

// Writes up to want bytes from the cyclic source; false on a hard error.
bool write_some(line_state& line, const QByteArray& source, qint64 want, std::atomic<qint64>& total)
{
    // One write reaches at most to the end of the source and the next wraps to its start: with a
    // 48-byte source, 40 bytes done and 24 wanted, it writes 8 and then 16.
    while (want > 0) {
        const qint64 at = line.done % source.size();
        const qint64 n = std::min(want, qint64(source.size()) - at);
        const ssize_t written = ::write(line.fd, source.constData() + at, size_t(n));
        if (written > 0) {
            line.done += written;
            total += written;
            want -= written;
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        // A full line is no error: done keeps what went out, and the caller tries again later.
        return written < 0 && errno == EAGAIN;
    }
    return true;
}

// Completes the frame in flight, waiting for room in the line.
bool finish_frame(line_state& line, const QByteArray& source, std::atomic<qint64>& total)
{
    // With 30 bytes done, the line is 6 bytes into its second frame, so 18 more are wanted.
    while (line.done % frame_bytes) {
        pollfd pfd{line.fd, POLLOUT, 0};
        if (::poll(&pfd, 1, stall_timeout_ms) <= 0)
            return false;
        if (!write_some(line, source, frame_bytes - line.done % frame_bytes, total))
            return false;
    }
    return true;
}

double clock_seconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

} // namespace

paced_writer::paced_writer(std::vector<int> fds, QByteArray source, int frames_per_s, int tick_us)
    : m_fds(std::move(fds))
    , m_source(std::move(source))
    , m_rate(frames_per_s)
    , m_tick_us(tick_us)
    , m_thread([this] { run(); })
{
    // The thread fills the plain fields m_clock and m_tid before it sets this flag, so
    // cpu_seconds() and tid() can be called as soon as the constructor returns.
    while (!m_clock_ready)
        std::this_thread::yield();
}

paced_writer::~paced_writer()
{
    stop();
}

void paced_writer::stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

double paced_writer::cpu_seconds() const
{
    return clock_seconds(m_clock);
}

void paced_writer::run()
{
    pthread_getcpuclockid(pthread_self(), &m_clock);
    m_tid = int(::syscall(SYS_gettid));
    m_clock_ready = true;
    std::vector<line_state> lines;
    for (int fd : m_fds)
        lines.push_back({fd});
    const auto start = std::chrono::steady_clock::now();
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!m_stop) {
        // Due by the clock, not by ticks, so a late tick catches up.
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Truncated to whole frames: at 1000 frames a second, 2.5 ms make 2 frames, or 48 bytes.
        const qint64 due = qint64(elapsed * m_rate) * frame_bytes;
        for (line_state& line : lines) {
            if (line.done < due && !write_some(line, m_source, due - line.done, m_written)) {
                m_ok = false;
                return;
            }
        }
        // Wake-ups are absolute times, so the time spent writing does not stretch the period.
        next.tv_nsec += long(m_tick_us) * 1000;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    for (line_state& line : lines) {
        if (!finish_frame(line, m_source, m_written))
            m_ok = false;
    }
}

flood_writer::flood_writer(int fd, QByteArray source)
    : m_fd(fd)
    , m_source(std::move(source))
    , m_thread([this] { run(); })
{
}

flood_writer::~flood_writer()
{
    stop();
}

void flood_writer::stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void flood_writer::run()
{
    line_state line{m_fd};
    constexpr qint64 chunk = 64 * 1024;
    while (!m_stop) {
        pollfd pfd{m_fd, POLLOUT, 0};
        // A short wait, so a stop is seen even when the line stays full.
        if (::poll(&pfd, 1, 50) < 0 && errno != EINTR) {
            m_ok = false;
            return;
        }
        if (!(pfd.revents & POLLOUT))
            continue;
        if (!write_some(line, m_source, chunk, m_written)) {
            m_ok = false;
            return;
        }
    }
    if (!finish_frame(line, m_source, m_written))
        m_ok = false;
}

} // namespace zr_bench
