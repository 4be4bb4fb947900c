// SPDX-License-Identifier: MIT
// The manager's message calls: framing by name, message counters, framed
// sends and requests (see zr_requests.h for where requests live and why).
#include "zr_serial_manager.h"

#include "zr_ISerial.h"
#include "zr_framing.h"
#include "zr_manager_state.h"
#include "zr_thread_refusal.h"

#include <QDebug>
#include <QThread>

// The manager's message calls, all looked up by port name. Framing is kept in the name's options
// and passed to the channel if there is one; requests and discard_input() read it back from there,
// while counters come from the name's link. Most calls are refused off the manager's thread with
// false, 0 or empty stats, but send_message() queues itself over to it.
bool zr_serial_manager::set_framing(const QString& name, const zr_framing& framing)
{
    if (!zr_on_manager_thread(this, "set_framing"))
        return false;
    // Checked before anything is stored, so a refused framing leaves the earlier one in force.
    if (!zr_framers::invalid_reason(framing).isEmpty())
        return false;
    zr_ISerial* channel = m_serial_map.value(name);
    if (channel && channel->param().raw_mode == 0)
        return false;
    // Creates the options entry if the name has none, so a framing can be set while no channel is
    // registered.
    m_state->options[name].framing = framing;
    if (channel)
        channel->set_framing(framing);
    return true;
}

zr_message_stats zr_serial_manager::message_stats(const QString& name) const
{
    if (!zr_on_manager_thread(this, "message_stats"))
        return zr_message_stats();
    const auto link = m_state->links.constFind(name);
    // A name without a link gives default stats, which a caller cannot tell from a link that has
    // counted nothing.
    return link == m_state->links.constEnd() ? zr_message_stats() : (*link)->message_snapshot();
}

bool zr_serial_manager::send_message(const QString& name, const QByteArray& payload)
{
    if (QThread::currentThread() != thread()) {
        // As on_data_send: the registry and the framing are looked at on their own thread.
        QMetaObject::invokeMethod(this, [this, name, payload] { send_message(name, payload); },
                                  Qt::QueuedConnection);
        // Here true means only that the call was queued; what the later run returns is not
        // reported to the caller.
        return true;
    }
    // Only a negative result is a refusal; zero still counts as accepted.
    return m_state->queue_message(name, payload) >= 0;
}

quint64 zr_serial_manager::request(const QString& name, const QByteArray& payload, int timeout_ms,
                                   reply_callback done)
{
    // The false says that no context was asked for, so request_to() does not take the null pointer
    // for a mistake.
    return request_to(name, payload, timeout_ms, nullptr, false, std::move(done), zr_reply_match());
}

quint64 zr_serial_manager::request(const QString& name, const QByteArray& payload, int timeout_ms,
                                   reply_callback done, zr_reply_match match)
{
    return request_to(name, payload, timeout_ms, nullptr, false, std::move(done), std::move(match));
}

quint64 zr_serial_manager::request(const QString& name, const QByteArray& payload, int timeout_ms, QObject* context,
                                   reply_callback done)
{
    return request_to(name, payload, timeout_ms, context, true, std::move(done), zr_reply_match());
}

quint64 zr_serial_manager::request(const QString& name, const QByteArray& payload, int timeout_ms, QObject* context,
                                   reply_callback done, zr_reply_match match)
{
    return request_to(name, payload, timeout_ms, context, true, std::move(done), std::move(match));
}

quint64 zr_serial_manager::request_to(const QString& name, const QByteArray& payload, int timeout_ms,
                                      QObject* context, bool with_context, reply_callback done,
                                      zr_reply_match match)
{
    if (!zr_on_manager_thread(this, "request"))
        return 0;
    // Refused at once: an empty callback would abort the process when the
    // outcome comes.
    if (!done) {
        QMessageLogger().warning() << "an empty reply callback - " << "zr_serial_manager::request";
        return 0;
    }
    // Only the overloads that take a context set the flag, so a null passed to them is refused
    // instead of being treated as a request without one.
    if (with_context && !context) {
        QMessageLogger().warning() << "a null context - " << "zr_serial_manager::request";
        return 0;
    }
    const std::shared_ptr<zr_port_link> link = m_state->links.value(name);
    // Requests need a link that is not in frame mode and a framing that marks where a message
    // ends. The refusals up to here return 0 without calling done, so the caller must check the
    // result.
    if (!link || link->frame_mode() || m_state->options.value(name).framing.kind == zr_framing_kind::none)
        return 0;
    return m_state->requests->add(link, payload, timeout_ms, std::move(done), std::move(match), context);
}

bool zr_serial_manager::discard_input(const QString& name)
{
    if (!zr_on_manager_thread(this, "discard_input"))
        return false;
    const std::shared_ptr<zr_port_link> link = m_state->links.value(name);
    zr_ISerial* channel = m_serial_map.value(name);
    if (!link || !channel || link->frame_mode())
        return false;
    // Marks by number what is still on its way: with 12 blocks pushed so far, 1 to 12 are dropped
    // when they arrive and 13 is handed over.
    link->discard_pushed();
    // Setting the framing again drops its partial message, on the
    // channel's thread, ahead of anything sent after this call.
    channel->set_framing(m_state->options.value(name).framing);
    return true;
}

zr_request_stats zr_serial_manager::request_stats(const QString& name) const
{
    if (!zr_on_manager_thread(this, "request_stats"))
        return zr_request_stats();
    const auto link = m_state->links.constFind(name);
    // Returned as a copy, so the caller's stats do not change with later requests.
    return link == m_state->links.constEnd() ? zr_request_stats() : (*link)->request_counts();
}

bool zr_serial_manager::on_data_send(const QString& name, const QByteArray& data)
{
    // QByteArray is shared: the block refers to the host's bytes until either side writes.
    return on_data_send(name, QSharedPointer<QByteArray>::create(data));
}
