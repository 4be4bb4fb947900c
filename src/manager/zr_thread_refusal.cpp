// SPDX-License-Identifier: MIT
#include "zr_thread_refusal.h"

#include <QByteArray>
#include <QDebug>
#include <QThread>

// Decides whether a call came in on the manager's own thread and words the warning when it did
// not, choosing the text by whether that thread can still run anything.
bool zr_on_manager_thread(const QObject* manager, const char* call)
{
    if (QThread::currentThread() == manager->thread())
        return true;
    // The temporary QByteArray lives until the whole call expression ends, so the pointer stays
    // valid while the warning is written.
    zr_warn_off_thread(manager->thread(), QByteArray("zr_serial_manager::").append(call).constData());
    return false;
}

bool zr_thread_has_ended(const QThread* owner)
{
    return !owner || owner->isFinished();
}

void zr_warn_off_thread(const QThread* owner, const char* call)
{
    if (zr_thread_has_ended(owner)) {
        // Every later call fails the same way: say what to change.
        QMessageLogger().warning() << "called off the manager's thread, which has ended:"
                                   << "the manager must be created (by the first instance() call)"
                                   << "on a thread that outlives its use - " << call;
        return;
    }
    QMessageLogger().warning() << "called off the manager's thread" << owner << " - " << call;
}
