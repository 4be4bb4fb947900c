// SPDX-License-Identifier: MIT
#include "proc_stats.h"

#include <QDir>
#include <QFile>

#include <ctime>
#include <unistd.h>

namespace zr_bench {

// Reads the kernel's accounting for this process: CPU time from a clock, the rest by parsing text
// under /proc/self. The per-thread functions list the task directory and then open one file per
// thread, skipping a thread that ends in between. Nothing is kept between calls, so a caller
// measures a stretch of work by subtracting two readings.
double process_cpu_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

quint64 process_context_switches()
{
    quint64 total = 0;
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        QFile status(QStringLiteral("/proc/self/task/%1/status").arg(task));
        if (!status.open(QIODevice::ReadOnly))
            continue; // the thread has just ended
        for (const QByteArray& line : status.readAll().split('\n')) {
            // Matching from the start of the line keeps the first name from also matching inside
            // the second.
            if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
                total += line.mid(line.indexOf(':') + 1).trimmed().toULongLong();
        }
    }
    return total;
}

qint64 process_rss_bytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    // The second field is the resident size in pages: 2500 pages of 4096 bytes make 10240000
    // bytes. A failed read gives -1.
    const QList<QByteArray> fields = statm.readAll().split(' ');
    if (fields.size() < 2)
        return -1;
    return fields[1].toLongLong() * ::sysconf(_SC_PAGESIZE);
}

std::vector<thread_cpu> thread_cpu_times()
{
    std::vector<thread_cpu> out;
    const double tick = double(::sysconf(_SC_CLK_TCK));
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(task));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // The search is for the last parenthesis because the name may contain one too; adding 2
        // skips it and the space after it.
        const QByteArray line = stat.readAll();
        // The name in parentheses may hold spaces; the fields follow it.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13)
            continue;
        // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
        out.push_back({task.toInt(), (fields[11].toDouble() + fields[12].toDouble()) / tick});
    }
    return out;
}

} // namespace zr_bench
