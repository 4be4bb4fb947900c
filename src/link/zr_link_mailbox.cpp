// SPDX-License-Identifier: MIT
#include "zr_link_mailbox.h"

#include <QMetaObject>
#include <QObject>

#include <iterator>

zr_link_mailbox::zr_link_mailbox(QObject* target)
    : m_target(target)
{
}

void zr_link_mailbox::post(std::shared_ptr<zr_port_link> link, std::shared_ptr<zr_port_link::batch> data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    push_locked({std::move(link), std::move(data), {}});
}

void zr_link_mailbox::post(std::shared_ptr<zr_port_link> link, zr_port_link::notice n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    push_locked({std::move(link), nullptr, std::move(n)});
}

void zr_link_mailbox::push_locked(entry e)
{
    if (!m_target)
        return;
    m_entries.push_back(std::move(e));
    if (m_posted)
        return;
    m_posted = true;
    QMetaObject::invokeMethod(m_target, [self = shared_from_this()] { self->drain(); }, Qt::QueuedConnection);
}

void zr_link_mailbox::close()
{
    std::vector<entry> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_target = nullptr;
        dropped.swap(m_entries);
    }
    // A drain under way stops at its next entry.
    dropped.insert(dropped.end(), std::make_move_iterator(m_taken.begin()), std::make_move_iterator(m_taken.end()));
    m_taken.clear();
    m_next = 0;
}

bool zr_link_mailbox::take_more()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_entries.empty())
        return false;
    m_taken.clear(); // keeps its storage for the swap
    m_next = 0;
    m_taken.swap(m_entries);
    return true;
}

void zr_link_mailbox::drain()
{
    std::size_t due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_posted = false;
        due = m_taken.size() - m_next + m_entries.size();
    }
    // One entry at a time: a handler may close ports, release the manager
    // (this object lives on through the call) or run a nested drain, which
    // takes the next entries in the same order. Entries taken beyond due
    // came after this call began: the drain they posted hands them out.
    for (; due > 0; --due) {
        if (m_next == m_taken.size() && !take_more())
            return;
        entry e = std::move(m_taken[m_next++]);
        if (e.data)
            e.link->drain(e.data);
        else
            e.link->deliver_notice(e.n);
    }
}
