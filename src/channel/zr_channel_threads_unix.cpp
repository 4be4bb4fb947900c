// SPDX-License-Identifier: MIT
#include "zr_channel_threads_os.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

namespace zr_channel_threads {
namespace os {
namespace {

// The soft limit in decimal, or empty when it is unlimited or cannot be read; callers take empty
// as having no number to quote.
QString limit_text(int resource)
{
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return QString();
    return QString::number(qulonglong(limit.rlim_cur));
}

// EMFILE is the process's own limit and ENFILE the whole system's, so only the first quotes a
// number; other errors fall back to the system's words.
QString out_of_descriptors(int error)
{
    if (error == EMFILE) {
        const QString limit = limit_text(RLIMIT_NOFILE);
        return limit.isEmpty() ? QStringLiteral("too many open files: the process is at its limit")
                               : QStringLiteral("too many open files: the process limit is ") + limit;
    }
    if (error == ENFILE)
        return QStringLiteral("too many open files: the system's limit is reached");
    return QStringLiteral("no descriptor to spare: ") + QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

// m_held goes up only after a success, so when one is refused, those already taken stay held until
// release().
descriptor_reserve::descriptor_reserve(int count)
{
    for (; m_held < count && m_held < int(sizeof m_fds / sizeof m_fds[0]); ++m_held) {
        // The kind an event loop wakes with; nothing else is needed of it.
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) {
            m_short_of = out_of_descriptors(errno);
            break;
        }
        m_fds[m_held] = fd;
    }
}

// Counts m_held down to 0, so a second call, such as the destructor's after an explicit one,
// closes nothing twice.
void descriptor_reserve::release()
{
    while (m_held > 0)
        ::close(m_fds[--m_held]);
}

QString descriptors_short_now()
{
    descriptor_reserve probe(1);
    // The text is copied out before the probe's destructor gives its descriptor back.
    return probe.short_of();
}

QString out_of_descriptors_text()
{
    return out_of_descriptors(EMFILE);
}

QString too_many_files_words()
{
    return QString::fromLocal8Bit(std::strerror(EMFILE));
}

// A limit or usage that cannot be read counts as room enough, so the check never blocks a start on
// missing figures.
QString address_space_short(qint64 thread_bytes)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return QString();
    FILE* statm = std::fopen("/proc/self/statm", "re");
    if (!statm)
        return QString();
    unsigned long long pages = 0;
    const bool read = std::fscanf(statm, "%llu", &pages) == 1;
    std::fclose(statm);
    if (!read)
        return QString();
    // The first field of statm is the total size in pages: 25600 pages of 4096 bytes are 104857600
    // in use. Under a limit of 134217728, a thread of 8388608 fits and one of 67108864 does not.
    const unsigned long long in_use = pages * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
    if (in_use + static_cast<unsigned long long>(thread_bytes) <= limit.rlim_cur)
        return QString();
    return QStringLiteral("cannot start a thread: the address-space limit is %1 bytes, %2 in use")
        .arg(qulonglong(limit.rlim_cur))
        .arg(in_use);
}

QString thread_refused_text()
{
    QString text = QStringLiteral("cannot start a thread: the system refused one");
    const QString threads = limit_text(RLIMIT_NPROC);
    const QString memory = limit_text(RLIMIT_AS);
    // With both limits set, only the address-space one is named.
    if (!memory.isEmpty())
        text += QStringLiteral(" (the address-space limit is %1 bytes)").arg(memory);
    else if (!threads.isEmpty())
        text += QStringLiteral(" (the limit on processes and threads is %1)").arg(threads);
    return text;
}

void on_fork_child(void (*f)())
{
    // Registrations add up and cannot be undone, so each call makes f run once more per fork.
    pthread_atfork(nullptr, nullptr, f);
}

} // namespace os
} // namespace zr_channel_threads
