// SPDX-License-Identifier: MIT
#include "zr_thread_list.h"

#include <QtCore/QDeadlineTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace zr_thread_list {
namespace {

struct leavers
{
    std::mutex mutex; // guards what follows
    std::vector<pid_t> ids;
    std::size_t pruned_size = 0; // ids' size after the last pruning
    int detached = 0;            // detached threads started and not yet leaving
    std::condition_variable detached_left;
};

// Never destroyed: threads may leave while the process exits.
std::atomic<leavers*> g_leavers{nullptr};

// The ids are the parent's in a forked child, and a lock held at the fork
// would never be let go: the child starts afresh.
void forget_in_child()
{
    g_leavers.store(new leavers, std::memory_order_release);
}

leavers& list()
{
    static const bool made = [] {
        g_leavers.store(new leavers, std::memory_order_release);
        pthread_atfork(nullptr, nullptr, forget_in_child);
        return true;
    }();
    (void)made;
    return *g_leavers.load(std::memory_order_acquire);
}

bool listed(pid_t id)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d", int(id));
    return ::access(path, F_OK) == 0;
}

} // namespace

void note_leaving()
{
    const pid_t id = pid_t(::syscall(SYS_gettid));
    leavers& l = list();
    std::lock_guard<std::mutex> lock(l.mutex);
    // Threads come and go all the process long: the ones long gone are
    // dropped whenever the list has doubled, so it stays as long as the
    // threads that may still be listed, and an id the system has since
    // given to another thread is not waited for.
    if (l.ids.size() >= 2 * l.pruned_size + 64) {
        l.ids.erase(std::remove_if(l.ids.begin(), l.ids.end(), [](pid_t old) { return !listed(old); }),
                    l.ids.end());
        l.pruned_size = l.ids.size();
    }
    l.ids.push_back(id);
}

void note_detached_leaving()
{
    note_leaving();
    note_not_started();
}

void note_starting()
{
    leavers& l = list();
    std::lock_guard<std::mutex> lock(l.mutex);
    ++l.detached;
}

void note_not_started()
{
    leavers& l = list();
    std::lock_guard<std::mutex> lock(l.mutex);
    --l.detached;
    l.detached_left.notify_all();
}

void wait_for_leavers(int timeout_ms)
{
    leavers& l = list();
    QDeadlineTimer deadline(timeout_ms);
    std::vector<pid_t> ids;
    {
        std::unique_lock<std::mutex> lock(l.mutex);
        l.detached_left.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&l] { return l.detached <= 0; });
        ids.swap(l.ids);
        l.pruned_size = 0;
    }
    // The kernel reaps an exited thread within microseconds to a few
    // milliseconds; there is nothing to wait on for it, so look again
    // after a millisecond, within the bound.
    std::vector<pid_t> left;
    for (pid_t id : ids) {
        while (listed(id) && !deadline.hasExpired()) {
            const timespec pause{0, 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
        if (listed(id))
            left.push_back(id);
    }
    if (left.empty())
        return;
    // Still there at the bound: looked for again next time.
    std::lock_guard<std::mutex> lock(l.mutex);
    l.ids.insert(l.ids.end(), left.begin(), left.end());
}

} // namespace zr_thread_list
