// SPDX-License-Identifier: MIT
#include "zr_thread_refusal.h"

#include <QDebug>
#include <QThread>

bool zr_thread_has_ended(const QThread* owner)
{
    // Null is tested first because isFinished() needs an object. A thread not yet started counts
    // as not ended.
    return !owner || owner->isFinished();
}

void zr_warn_off_thread(const QThread* owner, const char* call)
{
    // This branch also takes a null owner, so the message below always has a thread to print.
    if (zr_thread_has_ended(owner)) {
        // Every later call fails the same way: say what to change.
        QMessageLogger().warning() << "called off the manager's thread, which has ended:"
                                   << "the manager must be created (by the first instance() call)"
                                   << "on a thread that outlives its use - " << call;
        return;
    }
    QMessageLogger().warning() << "called off the manager's thread" << owner << " - " << call;
}
