// SPDX-License-Identifier: MIT
// What the manager keeps besides its two maps, and how the channels' mail
// reaches the host: the links to its channels, settings by name, and the
// watch on the system's port list.
#ifndef ZR_MANAGER_STATE_H
#define ZR_MANAGER_STATE_H

#include "zr_line_names.h"
#include "zr_link_mailbox.h"
#include "zr_port_link.h"
#include "zr_port_options.h"
#include "zr_requests.h"
#include "zr_serial_manager.h"

#include <QMap>

#include <memory>

class zr_port_watch;

class zr_manager_state : public zr_port_link::consumer
{
public:
    explicit zr_manager_state(zr_serial_manager* manager);
    ~zr_manager_state() override;

    // On the manager's thread: delivers what a channel sent, checking after
    // every emission that the link is still attached (a host's handler may
    // close, reopen or release everything).
    void deliver(zr_port_link& link, zr_port_link::batch& data) override;
    void deliver(zr_port_link& link, const zr_port_link::notice& n) override;

    // Drops the link of name: nothing more of its channel reaches the host.
    void forget(const QString& name);
    // A port was listed: registered names by path or USB id with
    // auto-reconnect on that now lead to it are reopened at once.
    void reconnect_names_resolving_to(const QString& added);

    zr_serial_manager* const manager;
    // Carries every link's mail to the manager's thread.
    const std::shared_ptr<zr_link_mailbox> mailbox;
    QMap<QString, std::shared_ptr<zr_port_link>> links;
    QMap<QString, zr_line_name> line_names; // each registered name, parsed once
    QMap<QString, zr_port_options> options;
    zr_port_events* events = nullptr;
    zr_port_watch* watch = nullptr;

    // Hands block to name's channel for sending, unless over the send limit
    // (counted as dropped) or the port is in frame mode: 1 queued, 0
    // dropped, -1 no such port.
    int queue_block(const QString& name, QSharedPointer<QByteArray> block);
    // payload framed with name's framing, then as queue_block; -1 also when
    // the port has no framing or payload cannot be framed.
    int queue_message(const QString& name, const QByteArray& payload);
    std::unique_ptr<zr_requests> requests; // see zr_requests.h
};

#endif // ZR_MANAGER_STATE_H
