// SPDX-License-Identifier: MIT
// What the system must spare before a channel thread starts. A Qt thread
// that cannot make its event loop's wake-up descriptor aborts the process,
// so that is made sure of beforehand; one the system will not create at
// all is a failed start Qt reports, and only needs saying why.
#ifndef ZR_CHANNEL_THREADS_OS_H
#define ZR_CHANNEL_THREADS_OS_H

#include <QtCore/QString>

namespace zr_channel_threads {
namespace os {

// Holds descriptors taken to see that they can be had, until released.
class descriptor_reserve
{
public:
    // Takes count descriptors (count <= 8); short_of() says why when it could not.
    explicit descriptor_reserve(int count);
    ~descriptor_reserve() { release(); }
    descriptor_reserve(const descriptor_reserve&) = delete;
    descriptor_reserve& operator=(const descriptor_reserve&) = delete;

    // Empty when every descriptor was had, else what ran out, e.g. "too
    // many open files: the process limit is 1024".
    const QString& short_of() const { return m_short_of; }
    void release();

private:
    int m_fds[8];
    int m_held = 0;
    QString m_short_of;
};

// Whether the process is out of descriptors now: what ran out, or empty.
QString descriptors_short_now();

// What ran out when a call failed with "Too many open files" (EMFILE):
// "too many open files: the process limit is N".
QString out_of_descriptors_text();

// The system's own words for EMFILE, as a line's failure would quote them.
QString too_many_files_words();

// Whether a new thread fits in the process's address-space limit, if it
// has one: what ran out, or empty. A thread takes its stack and, once it
// allocates, a heap of its own (64 MiB reserved); past the limit every
// allocation fails, on threads that cannot take the failure.
QString address_space_short(qint64 thread_bytes);

// Why the system refused a thread, as far as the limits tell.
QString thread_refused_text();

// f runs in a forked child, before fork() returns there.
void on_fork_child(void (*f)());

} // namespace os
} // namespace zr_channel_threads

#endif // ZR_CHANNEL_THREADS_OS_H
