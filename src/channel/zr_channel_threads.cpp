// SPDX-License-Identifier: MIT
#include "zr_channel_threads.h"

#include "zr_channel_threads_os.h"
#include "zr_epoll_dispatcher.h"
#include "zr_thread_list.h"

#include <QHash>
#include <QPointer>
#include <QString>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace zr_channel_threads {
namespace {

// A thread and how many live channels it carries (of one name, or in all).
struct thread_use
{
    QThread* thread;
    int channels;
};

struct registry
{
    std::mutex mutex; // guards what follows
    std::vector<thread_use> carriers; // running threads, none of them ending
    QHash<QString, thread_use> names; // names with a live channel
    std::vector<QThread*> ending; // left with no channel, their end queued
    bool end_at_once = false; // the starter waits for them: nothing to defer
};

// Never destroyed: channels may still end while the process exits.
std::atomic<registry*> g_registry{nullptr};

// A forked child has none of these threads, and a lock some thread held at
// the fork would never be let go: the child starts from an empty registry.
void forget_in_child()
{
    g_registry.store(new registry, std::memory_order_release);
}

registry& threads()
{
    static const bool made = [] {
        g_registry.store(new registry, std::memory_order_release);
        os::on_fork_child(forget_in_child);
        return true;
    }();
    (void)made;
    return *g_registry.load(std::memory_order_acquire);
}

// The event loop's two (an epoll set and its wake-up) and one for
// the first port.
constexpr int descriptors_to_spare = 3;
// A thread's stack (the system's default of 8 MiB), the heap the C library
// reserves for it (64 MiB), and room for the ports' buffers and the other
// threads' growth.
constexpr qint64 thread_address_space = qint64(8 + 64 + 64) << 20;
// A started thread is running its event loop within microseconds; this
// only bounds a system that has stopped scheduling.
constexpr int start_wait_ms = 10000;

// Set once the thread runs. A standard mutex rather than a QSemaphore: the
// thread sanitizer sees its hand-off, and so that the starter may drop the
// connection holding it as soon as the wait ends.
struct start_signal
{
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;

    void set()
    {
        std::lock_guard<std::mutex> lock(mutex);
        started = true;
        changed.notify_all();
    }
    void wait(int ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return started; });
    }
};

// A thread whose end was queued ends, unless end_at_once() ended it first.
void end_now(QThread* thread)
{
    registry& r = threads();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto queued = std::find(r.ending.begin(), r.ending.end(), thread);
    if (queued == r.ending.end())
        return;
    r.ending.erase(queued);
    thread->quit();
}

// A running thread, or nullptr and why not.
QThread* start_carrier(QString* refusal)
{
    const QString no_room = os::address_space_short(thread_address_space);
    if (!no_room.isEmpty()) {
        *refusal = no_room;
        return nullptr;
    }
    os::descriptor_reserve spare(descriptors_to_spare);
    if (!spare.short_of().isEmpty()) {
        *refusal = spare.short_of();
        return nullptr;
    }
    // Made here, so that a refusal of its descriptors is this open's
    // failure, not the thread's abort.
    auto* loop = new zr_epoll_dispatcher;
    if (!loop->failure().isEmpty()) {
        *refusal = loop->failure();
        delete loop;
        return nullptr;
    }
    auto* thread = new QThread;
    thread->setObjectName(QStringLiteral("zrSerial ports"));
    thread->setEventDispatcher(loop);
    // started comes once the thread's event dispatcher, and so its
    // descriptors, exist; finished is the thread's last act before it ends.
    auto ready = std::make_shared<start_signal>();
    QObject::connect(thread, &QThread::started, thread, [ready] { ready->set(); }, Qt::DirectConnection);
    QObject::connect(thread, &QThread::finished, thread, [] { zr_thread_list::note_leaving(); },
                     Qt::DirectConnection);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater, Qt::DirectConnection);
    // Released for the thread to take: other threads of the process may
    // still take them first, in the moment until it has.
    spare.release();
    thread->start();
    if (!thread->isRunning() && !thread->isFinished()) {
        const QPointer<zr_epoll_dispatcher> unused(loop);
        delete thread; // never ran
        // A thread deletes its loop as it finishes; this one never began.
        delete unused.data();
        *refusal = os::thread_refused_text();
        return nullptr;
    }
    ready->wait(start_wait_ms);
    return thread;
}

} // namespace

QThread* take(const QString& name, QString* refusal)
{
    registry& r = threads();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto used = r.names.find(name);
    if (used != r.names.end()) {
        ++used->channels;
        for (thread_use& c : r.carriers) {
            if (c.thread == used->thread)
                ++c.channels;
        }
        return used->thread;
    }
    thread_use* least = nullptr;
    for (thread_use& c : r.carriers) {
        if (!least || c.channels < least->channels)
            least = &c;
    }
    if (!least || least->channels >= channels_per_thread) {
        QString why;
        QThread* started = start_carrier(&why);
        if (!started) {
            if (refusal)
                *refusal = why;
            return nullptr;
        }
        r.carriers.push_back({started, 0});
        least = &r.carriers.back();
    }
    ++least->channels;
    r.names.insert(name, {least->thread, 1});
    return least->thread;
}

void give_back(QThread* thread, const QString& name)
{
    registry& r = threads();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto used = r.names.find(name);
    if (used != r.names.end() && used->thread == thread && --used->channels == 0)
        r.names.erase(used);
    for (auto c = r.carriers.begin(); c != r.carriers.end(); ++c) {
        if (c->thread != thread)
            continue;
        if (--c->channels == 0) {
            // Out of the list first, so nothing new is put on an ending thread.
            r.carriers.erase(c);
            if (r.end_at_once) {
                thread->quit();
            } else {
                // Ended from the starter's own thread, once it is back in its
                // event loop (the thread object lives there).
                r.ending.push_back(thread);
                QMetaObject::invokeMethod(thread, [thread] { end_now(thread); }, Qt::QueuedConnection);
            }
        }
        return;
    }
}

void end_at_once(bool on)
{
    registry& r = threads();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.end_at_once = on;
    if (!on)
        return;
    for (QThread* thread : r.ending)
        thread->quit();
    r.ending.clear();
}

} // namespace zr_channel_threads
