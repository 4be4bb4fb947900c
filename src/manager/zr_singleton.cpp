// SPDX-License-Identifier: MIT
#include "zr_serial_manager.h"

#include "zr_process.h"
#include "zr_thread_list.h"
#include "zr_thread_refusal.h"

#include <QDebug>
#include <QThread>

namespace {

// The process the instance was made in. A forked child holds only a copy
// of it: the threads it runs on exist in the parent alone.
std::atomic<qint64> g_maker_pid{0};

// Bounds the wait for the manager's finished threads to leave the system's
// list; they do within milliseconds.
constexpr int thread_leave_timeout_ms = 2000;

qint64 this_process()
{
    return zr_this_process();
}

} // namespace

template <typename T>
std::atomic<T*> zr_singleton<T>::s_this{nullptr};

template <typename T>
std::mutex zr_singleton<T>::s_mutex;

template <typename T>
T* zr_singleton<T>::instance()
{
    T* existing = s_this.load(std::memory_order_acquire);
    if (existing)
        return existing;
    std::lock_guard<std::mutex> lock(s_mutex);
    existing = s_this.load(std::memory_order_relaxed);
    if (!existing) {
        existing = new T();
        g_maker_pid.store(this_process(), std::memory_order_relaxed);
        // Published only once fully built.
        s_this.store(existing, std::memory_order_release);
    }
    return existing;
}

template <typename T>
void zr_singleton<T>::uninstance()
{
    if (!s_this.load(std::memory_order_acquire))
        return;
    if (g_maker_pid.load(std::memory_order_relaxed) != this_process()) {
        // A forked child: tearing the copy down would wait for channel
        // threads that do not exist here and could meet locks they held at
        // the fork, and closing its ports would remove the parent's lock
        // files. The copy is forgotten instead; the child's exit frees it.
        s_this.store(nullptr, std::memory_order_release);
        return;
    }
    T* leaving = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        leaving = s_this.load(std::memory_order_relaxed);
        if (!leaving)
            return;
        // The manager tears its channels down on its own thread; from any
        // other it would race the host's calls and its own event loop. A
        // thread that has ended runs neither.
        // Qt forgets an ended thread it did not start: owner is null then.
        QThread* owner = leaving->thread();
        if (owner != QThread::currentThread() && !zr_thread_has_ended(owner) && owner->isRunning()) {
            zr_warn_off_thread(owner, "zr_singleton<zr_serial_manager>::uninstance");
            return;
        }
        // Out of reach before it goes: its end runs the host's handlers
        // (requests ended as closed), and one that calls uninstance() finds
        // nothing left to do, one that calls instance() a manager of its own.
        s_this.store(nullptr, std::memory_order_release);
    }
    delete leaving; // without the lock, which those handlers would take
    // Joined threads stay listed until the system has reaped them.
    zr_thread_list::wait_for_leavers(thread_leave_timeout_ms);
}

template class zr_singleton<zr_serial_manager>;
