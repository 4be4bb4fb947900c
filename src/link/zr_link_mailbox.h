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
// Many channel threads post while the manager's thread drains, so a drain
// takes the mailbox's lock once: it swaps the posted entries out whole and
// hands them out from its own list. Both lists keep their storage, so a
// steady load allocates nothing here (a free on the manager's thread of
// what a channel thread allocated waits on that thread's heap lock).
//
// Thread contract: post() from any thread, under the posting link's lock
// (the link stops posting once detached, before its manager goes); the
// drain and close() on the manager's thread.
#ifndef ZR_LINK_MAILBOX_H
#define ZR_LINK_MAILBOX_H

#include "zr_port_link.h"

#include <memory>
#include <mutex>
#include <vector>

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
    // Swaps what was posted into m_taken, once m_taken is handed out; false
    // when nothing was posted. Manager's thread.
    bool take_more();

    std::mutex m_mutex; // guards what follows
    QObject* m_target;  // null once closed
    std::vector<entry> m_entries; // posted, not yet taken by a drain
    bool m_posted = false; // a drain is queued and has not begun

    // Manager's thread only: entries taken by a drain, handed out from
    // m_next on (a nested drain goes on where its caller is).
    std::vector<entry> m_taken;
    std::size_t m_next = 0;
};

#endif // ZR_LINK_MAILBOX_H
