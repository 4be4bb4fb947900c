// SPDX-License-Identifier: MIT
#include "zr_manager_state.h"

#include "zr_ISerial.h"
#include "zr_line_lookup.h"
#include "zr_framing.h"
#include "zr_port_watch.h"

#include <algorithm>
#include <utility>

zr_manager_state::zr_manager_state(zr_serial_manager* owner)
    : manager(owner)
    , mailbox(std::make_shared<zr_link_mailbox>(owner))
    , events(new zr_port_events(owner))
    , watch(new zr_port_watch(owner))
    , requests(std::make_unique<zr_requests>([this](zr_port_link& link, const QByteArray& payload) {
        // An empty SLIP message never arrives: no reply could answer it.
        if (payload.isEmpty() && options.value(link.name()).framing.kind == zr_framing_kind::slip)
            return false;
        return link.snapshot().open && queue_message(link.name(), payload) == 1;
    }))
{
    // Both live on the manager's thread, as children of the manager.
    QObject::connect(watch, &zr_port_watch::added, events, [this](const QString& name) {
        zr_ISerial* channel = manager->m_serial_map.value(name);
        if (channel && options.value(name).auto_reconnect)
            channel->port_listed_again();
        reconnect_names_resolving_to(name);
        emit events->port_added(name);
    });
    QObject::connect(watch, &zr_port_watch::removed, events, &zr_port_events::port_removed);
}

zr_manager_state::~zr_manager_state()
{
    for (const auto& link : qAsConst(links))
        link->detach();
    mailbox->close();
}

void zr_manager_state::reconnect_names_resolving_to(const QString& added)
{
    // Names that now lead to the new port under another name (by path or
    // USB id) reopen at once; the line layer says which.
    QList<zr_line_name> names;
    QList<zr_ISerial*> channels;
    for (auto it = manager->m_serial_map.constBegin(); it != manager->m_serial_map.constEnd(); ++it) {
        if (!options.value(it.key()).auto_reconnect)
            continue;
        names << line_names.value(it.key());
        channels << it.value();
    }
    if (names.isEmpty())
        return;
    for (int i : zr_lines_leading_to(names, added))
        channels[i]->port_listed_again();
}

void zr_manager_state::forget(const QString& name)
{
    line_names.remove(name);
    if (const auto link = links.take(name))
        link->detach();
}

void zr_manager_state::deliver(zr_port_link& link, zr_port_link::batch& data)
{
    // After each emission the manager, and this object, may be gone: only
    // the link (kept alive by the drain) may be looked at then.
    const QString& name = link.name();
    switch (link.data_route()) {
    case zr_port_link::route::raw_signal:
    case zr_port_link::route::callback: {
        const bool to_callback = link.data_route() == zr_port_link::route::callback;
        while (data.next < data.blocks.size()) {
            // Taken out, not copied: nothing looks at a block behind next
            // again, and the emission below takes it over.
            QSharedPointer<QByteArray> block = std::move(data.blocks[data.next++]);
            const quint64 number = link.next_handed_block();
            if (link.discarded(number)) {
                ++link.request_counts().messages_discarded;
                continue;
            }
            // A reply goes to its request, not to the host's data.
            QString match_error;
            const bool reply = requests->take_reply(link, number, block, &match_error);
            if (!match_error.isEmpty()) {
                emit events->port_error(name, match_error);
                if (!link.attached())
                    return;
            }
            if (!reply && to_callback)
                manager->on_data_recv(name, std::move(block));
            else if (!reply)
                emit manager->signal_data_recv(name, std::move(block));
            if (!link.attached())
                return;
        }
        return;
    }
    case zr_port_link::route::frame_signal:
        // Records are made here, as they are handed out: a frame waiting for
        // a busy host costs its 24 bytes, not a record and a queued call.
        while (data.next < data.frames.size()) {
            const ZrSerialFrame frame = data.frames[data.next++];
            emit manager->signal_data_recv(name, QSharedPointer<ZrSerialFrame>::create(frame));
            if (!link.attached())
                return;
        }
        return;
    }
}

void zr_manager_state::deliver(zr_port_link& link, const zr_port_link::notice& n)
{
    const QString& name = link.name();
    switch (n.what) {
    case zr_port_link::notice::state:
        manager->on_state_changed(name, n.code);
        return;
    case zr_port_link::notice::lost: {
        // Run after the event, touching nothing of the manager's.
        const zr_requests::ended_list ended = requests->cancel(name, zr_reply_lost);
        emit events->port_lost(name, n.reason);
        zr_requests::run(ended);
        return;
    }
    case zr_port_link::notice::restored:
        emit events->port_restored(name);
        return;
    case zr_port_link::notice::error:
        emit events->port_error(name, n.reason);
        return;
    case zr_port_link::notice::lines_changed:
        // A notice posted before the host stopped watching stays unsaid.
        if (options.value(name).watch_lines)
            emit events->port_lines_changed(name, n.lines);
        return;
    }
}

int zr_manager_state::queue_block(const QString& name, QSharedPointer<QByteArray> block)
{
    zr_ISerial* channel = manager->m_serial_map.value(name);
    const std::shared_ptr<zr_port_link> link = links.value(name);
    if (!channel || !link)
        return -1;
    // A frame port writes no blocks; a full queue takes no more.
    if (!block || link->frame_mode() || link->over_send_limit(options.value(name).send_limit)) {
        link->count_dropped(0);
        return 0;
    }
    link->count_queued(block->size());
    channel->send(std::move(block));
    return 1;
}

int zr_manager_state::queue_message(const QString& name, const QByteArray& payload)
{
    const zr_framing framing = options.value(name).framing;
    const std::shared_ptr<zr_port_link> link = links.value(name);
    if (!link || link->frame_mode() || framing.kind == zr_framing_kind::none)
        return -1;
    auto block = QSharedPointer<QByteArray>::create();
    if (!zr_framers::encode(framing, payload, *block))
        return -1;
    const int queued = queue_block(name, std::move(block));
    if (queued == 1)
        link->count_message_sent();
    return queued;
}
