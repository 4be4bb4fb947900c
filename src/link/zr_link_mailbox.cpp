// SPDX-License-Identifier: MIT
#include "zr_link_mailbox.h"

#include <QMetaObject>
#include <QObject>

zr_link_mailbox::zr_link_mailbox(QObject* target)
    : m_target(target)
{
}

bool zr_link_mailbox::post(std::shared_ptr<zr_port_link> link, std::shared_ptr<zr_port_link::batch> data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return push_locked({std::move(link), std::move(data), {}});
}

bool zr_link_mailbox::post(std::shared_ptr<zr_port_link> link, zr_port_link::notice n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return push_locked({std::move(link), nullptr, std::move(n)});
}

bool zr_link_mailbox::push_locked(entry e)
{
    if (m_closed)
        return false;
    m_entries.push_back(std::move(e));
    return drain_due_locked();
}

bool zr_link_mailbox::drain_due_locked()
{
    if (m_posted || m_closed)
        return false;
    m_posted = true;
    return true;
}

void zr_link_mailbox::wake()
{
    std::lock_guard<std::mutex> lock(m_wake_mutex);
    if (m_target)
        QMetaObject::invokeMethod(m_target, [self = shared_from_this()] { self->drain(); }, Qt::QueuedConnection);
}

void zr_link_mailbox::close()
{
    std::vector<entry> dropped;
    {
        std::lock_guard<std::mutex> wake_lock(m_wake_mutex);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_target = nullptr;
        m_closed = true;
        dropped.swap(m_entries);
    }
    // A drain under way stops at its next turn.
    std::deque<std::shared_ptr<zr_port_link>> turns;
    turns.swap(m_turns);
    for (const std::shared_ptr<zr_port_link>& link : turns) {
        link->m_mail.clear();
        link->m_in_turns = false;
    }
}

void zr_link_mailbox::take_posted()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_posted = false;
        m_taken.swap(m_entries);
    }
    for (entry& e : m_taken) {
        zr_port_link& link = *e.link;
        link.m_mail.push_back({std::move(e.data), std::move(e.n)});
        if (!link.m_in_turns) {
            link.m_in_turns = true;
            m_turns.push_back(std::move(e.link));
        }
    }
    m_taken.clear(); // keeps its storage for the swap
}

void zr_link_mailbox::drain()
{
    take_posted();
    // One round: each link hands out its oldest entry. A handler may close
    // ports, release the manager (this object lives on through the call) or
    // run a nested drain, which goes on with the next turns in the same order.
    for (std::size_t round = m_turns.size(); round > 0 && !m_turns.empty(); --round) {
        const std::shared_ptr<zr_port_link> link = std::move(m_turns.front());
        m_turns.pop_front();
        zr_port_link::mail m = std::move(link->m_mail.front());
        link->m_mail.pop_front();
        if (link->m_mail.empty())
            link->m_in_turns = false;
        else
            m_turns.push_back(link);
        if (m.data)
            link->drain(m.data);
        else
            link->deliver_notice(m.n);
    }
    if (m_turns.empty())
        return;
    bool due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        due = drain_due_locked();
    }
    if (due)
        wake();
}
