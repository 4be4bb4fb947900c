// SPDX-License-Identifier: MIT
// One route from all of a manager's links to the manager's thread: when
// several ports receive at once, one queued call delivers for them all.
//
// Each entry is one link's batch or notice, kept in the order the links put
// them in, so each port's own order holds (a batch the link still fills
// stays at the place it was first put in; the link's notice comes after it
// and seals it). A drain takes at most the entries there when it began:
// what arrives meanwhile waits for the next call, posted as it arrives, so
// a host that runs an event loop from a handler is still served, in order.
//
// Thread contract: post() from any thread, under the posting link's lock
// (the link stops posting once detached, before its manager goes); the
// drain and close() on the manager's thread.
#ifndef ZR_LINK_MAILBOX_H
#define ZR_LINK_MAILBOX_H

#include "zr_port_link.h"

#include <deque>
#include <memory>
#include <mutex>

class QObject;

class zr_link_mailbox : public std::enable_shared_from_this<zr_link_mailbox>
{
public:
    // Drains run as queued calls on target's thread; Qt drops them if
    // target goes first.
    explicit zr_link_mailbox(QObject* target);
    zr_link_mailbox(const zr_link_mailbox&) = delete;
    zr_link_mailbox& operator=(const zr_link_mailbox&) = delete;

    void post(std::shared_ptr<zr_port_link> link, std::shared_ptr<zr_port_link::batch> data);
    void post(std::shared_ptr<zr_port_link> link, zr_port_link::notice n);

    // Nothing more is posted to the target; what waits is dropped.
    void close();

private:
    struct entry
    {
        std::shared_ptr<zr_port_link> link;
        std::shared_ptr<zr_port_link::batch> data; // null for a notice
        zr_port_link::notice n;
    };

    void push_locked(entry e);
    void drain();

    std::mutex m_mutex; // guards what follows
    QObject* m_target;  // null once closed
    std::deque<entry> m_entries;
    bool m_posted = false; // a drain is queued and has not begun
};

#endif // ZR_LINK_MAILBOX_H
