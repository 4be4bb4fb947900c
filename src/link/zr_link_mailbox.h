// SPDX-License-Identifier: MIT
// One route from all of a manager's links to the manager's thread: when
// several ports receive at once, one queued call delivers for them all.
//
// Each entry is one link's batch or notice, kept in the order the link put
// them in, so each port's own order holds (a batch the link still fills
// stays at the place it was first put in; the link's notice comes after it
// and seals it). The links take turns: a drain hands out one entry of each
// link that has one, and a link with more waits for the next round, posted
// as a call of its own. A batch is a bounded turn's worth (zr_port_link),
// so a port flooded with data delays the others by one batch, not by its
// backlog, and the thread's timers and sockets run between rounds. A host
// that runs an event loop from a handler is still served, in order.
//
// Many channel threads post while the manager's thread drains, so a drain
// takes the mailbox's lock once: it swaps the posted entries out whole and
// files them under their links. The lists keep their storage, so a steady
// load allocates nothing here (a free on the manager's thread of what a
// channel thread allocated waits on that thread's heap lock).
//
// The queued call is posted outside the mailbox's lock and the poster's
// own: posting wakes the manager's thread, and a woken drain that finds
// the lock still held would only sleep again. So post() says whether a
// call is due, and the poster calls wake() once it has let go of its lock.
//
// Thread contract: post() from any thread, under the posting link's lock
// (the link stops posting once detached, before its manager goes), and
// wake() after it when post() asked for it; the drain and close() on the
// manager's thread.
#ifndef ZR_LINK_MAILBOX_H
#define ZR_LINK_MAILBOX_H

#include "zr_port_link.h"

#include <deque>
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

    // True when a drain is now due: the caller must then call wake().
    [[nodiscard]] bool post(std::shared_ptr<zr_port_link> link, std::shared_ptr<zr_port_link::batch> data);
    [[nodiscard]] bool post(std::shared_ptr<zr_port_link> link, zr_port_link::notice n);
    // Queues the drain on the target's thread; nothing once closed.
    void wake();

    // Nothing more is posted to the target; what waits is dropped.
    void close();

private:
    struct entry
    {
        std::shared_ptr<zr_port_link> link;
        std::shared_ptr<zr_port_link::batch> data; // null for a notice
        zr_port_link::notice n;
    };

    bool push_locked(entry e);
    // Marks a drain as due; true when the caller is to wake().
    bool drain_due_locked();
    void drain();
    // Files what was posted under its links, one lock for all. Manager's thread.
    void take_posted();

    // Held only while a queued call is posted, never by a drain, so a
    // wake() never waits behind one; close() takes it so that no call is
    // posted to a target that is going.
    std::mutex m_wake_mutex;
    QObject* m_target; // null once closed; under both mutexes

    std::mutex m_mutex; // guards what follows
    bool m_closed = false;
    std::vector<entry> m_entries; // posted, not yet taken by a drain
    bool m_posted = false; // a drain is due (woken or about to be) and has not begun

    // Manager's thread only: the posted entries as taken (storage kept for
    // the swap), and the links with mail left, in turn order.
    std::vector<entry> m_taken;
    std::deque<std::shared_ptr<zr_port_link>> m_turns;
};

#endif // ZR_LINK_MAILBOX_H
