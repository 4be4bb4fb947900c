// SPDX-License-Identifier: MIT
// What the reliability tests measure about the process, and the frames
// they put on the line.
#ifndef ZR_RELIABILITY_SUPPORT_H
#define ZR_RELIABILITY_SUPPORT_H

#include "zr_serial_manager.h"
#include "zr_test_support.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTimer>

#include <cstring>

namespace zr_reliability {

using zr_test::sanitized;
using zr_test::thread_sanitized;

inline int entries_of(const char* dir)
{
    return int(QDir(QString::fromLatin1(dir)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

inline int thread_count() { return entries_of("/proc/self/task"); }
// Counted while the listing itself holds one descriptor open, every time alike.
inline int fd_count() { return entries_of("/proc/self/fd"); }

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
inline qint64 status_kib(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray wanted = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(wanted))
            return line.mid(wanted.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

inline qint64 rss_kib() { return status_kib("VmRSS"); }
inline qint64 peak_rss_kib() { return status_kib("VmHWM"); }

// Starts a new peak (VmHWM) from the current resident size.
inline void reset_peak_rss()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// Runs the event loop until done() holds, handling each event as it comes
// (QTRY_* looks only every 50 ms, which dominates a loop of short cycles).
template <typename Done>
bool wait_until(Done done, int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    QTimer tick; // wakes the loop for conditions no event announces
    tick.start(5);
    while (!done()) {
        if (deadline.hasExpired())
            return done();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// xorshift64: the same sequence on both ends of a line.
struct random_bytes
{
    quint64 x;
    explicit random_bytes(quint64 seed) : x(seed * 0x9E3779B97F4A7C15ull + 1) {}
    quint64 next()
    {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
    unsigned below(unsigned n) { return unsigned(next() % n); }
};

using zr_test::frame_bytes;
using zr_test::frame_line;
using zr_test::frame_record;

} // namespace zr_reliability

#endif // ZR_RELIABILITY_SUPPORT_H
