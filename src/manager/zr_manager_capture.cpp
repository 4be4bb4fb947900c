// SPDX-License-Identifier: MIT
// start_capture() and stop_capture(): the manager hands a writer to the
// name's capture tap, which its channels feed (zr_capture_tap.h).
#include "zr_serial_manager.h"

#include "zr_capture_tap.h"
#include "zr_manager_state.h"
#include "zr_thread_refusal.h"

#include <QPointer>
#include <QThread>

// Starts and stops a capture by changing the writer that the name's tap holds. Each call takes the
// old writer out of the tap before finishing it on the manager's thread, and each is refused with
// false on any other thread.
bool zr_serial_manager::start_capture(const QString& name, const QString& path)
{
    if (QThread::currentThread() != thread()) {
        zr_warn_off_thread(thread(), "zr_serial_manager::start_capture");
        return false;
    }
    if (!m_serial_map.contains(name))
        return false;
    const std::shared_ptr<zr_capture_tap> tap = m_state->options.value(name).capture;
    if (!tap)
        return false;
    zr_port_events* events = m_state->events;
    // The writer is finished before the manager, and its events, end.
    auto report = [events, name](const QString& reason) {
        // Queued, so the signal is emitted on the thread of the events object, whichever thread
        // the writer reports from. The name and reason are copied into the call.
        QMetaObject::invokeMethod(events, [events, name, reason] { emit events->port_error(name, reason); },
                                  Qt::QueuedConnection);
    };
    QString why;
    std::unique_ptr<zr_capture_writer> writer = zr_capture_writer::create(path, report, &why);
    // The new writer is made before the tap is touched, so when this fails a capture already
    // running goes on. The error is emitted directly, ahead of the false result.
    if (!writer) {
        const QPointer<zr_port_events> guard = events;
        if (guard)
            emit guard->port_error(name, why);
        return false;
    }
    std::unique_ptr<zr_capture_writer> replaced = tap->attach(std::move(writer));
    if (replaced)
        replaced->finish();
    return true;
}

bool zr_serial_manager::stop_capture(const QString& name)
{
    if (QThread::currentThread() != thread()) {
        zr_warn_off_thread(thread(), "zr_serial_manager::stop_capture");
        return false;
    }
    // Unlike start_capture(), this does not ask for the name to be registered, only for a tap with
    // a writer.
    const std::shared_ptr<zr_capture_tap> tap = m_state->options.value(name).capture;
    std::unique_ptr<zr_capture_writer> writer = tap ? tap->detach() : nullptr;
    if (!writer)
        return false;
    writer->finish();
    return true;
}
