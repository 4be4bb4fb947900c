// SPDX-License-Identifier: MIT
#include "zr_channel_threads.h"

#include <QHash>
#include <QString>
#include <QThread>

#include <atomic>
#include <mutex>
#include <vector>

#ifdef Q_OS_UNIX
#include <pthread.h>
#endif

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
};

// Never destroyed: channels may still end while the process exits.
std::atomic<registry*> g_registry{nullptr};

#ifdef Q_OS_UNIX
// A forked child has none of these threads, and a lock some thread held at
// the fork would never be let go: the child starts from an empty registry.
void forget_in_child()
{
    g_registry.store(new registry, std::memory_order_release);
}
#endif

registry& threads()
{
    static const bool made = [] {
        g_registry.store(new registry, std::memory_order_release);
#ifdef Q_OS_UNIX
        pthread_atfork(nullptr, nullptr, forget_in_child);
#endif
        return true;
    }();
    (void)made;
    return *g_registry.load(std::memory_order_acquire);
}

QThread* start_carrier()
{
    auto* thread = new QThread;
    thread->setObjectName(QStringLiteral("zrSerial ports"));
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater, Qt::DirectConnection);
    thread->start();
    return thread;
}

} // namespace

QThread* take(const QString& name)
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
        r.carriers.push_back({start_carrier(), 0});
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
            thread->quit();
        }
        return;
    }
}

} // namespace zr_channel_threads
