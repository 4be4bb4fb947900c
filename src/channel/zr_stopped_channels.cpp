// SPDX-License-Identifier: MIT
#include "zr_stopped_channels.h"

#include "zr_channel_threads.h"

#include <QDeadlineTimer>
#include <QSet>
#include <QThread>

namespace zr_stopped_channels {
namespace {

// Used on the manager's thread only: tracking, deletion and the thread
// objects' own deferred deletion all happen there.
QSet<QThread*>& tracked()
{
    static QSet<QThread*>* threads = new QSet<QThread*>;
    return *threads;
}

} // namespace

void track(QThread* thread)
{
    tracked().insert(thread);
    QObject::connect(thread, &QObject::destroyed, [thread] { tracked().remove(thread); });
}

void finish_all(int timeout_ms)
{
    zr_channel_threads::end_at_once(true);
    QDeadlineTimer deadline(timeout_ms);
    const QList<QThread*> threads = tracked().values();
    for (QThread* thread : threads)
        thread->wait(ulong(qMax<qint64>(0, deadline.remainingTime())));
    for (QThread* thread : threads) {
        if (!thread->isRunning())
            delete thread;
    }
    zr_channel_threads::end_at_once(false);
}

} // namespace zr_stopped_channels
