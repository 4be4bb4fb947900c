// SPDX-License-Identifier: MIT
#include "zr_requests.h"

#include <QTimer>

namespace {

// The timer whose timeout is being handled on this thread, if any: a
// callback run from it may end the manager, and a timer is not deleted
// inside its own signal.
thread_local QTimer* firing_timer = nullptr;

// Connects timeout to handler, marking the timer as firing meanwhile.
void on_timeout(QTimer* timer, std::function<void()> handler)
{
    // The timer is its own context object, so deleting or disconnecting it also drops the handler.
    QObject::connect(timer, &QTimer::timeout, timer, [timer, handler = std::move(handler)] {
        // A handler may run a nested event loop in which another timer fires, so the outer mark is
        // kept and put back.
        QTimer* const outer = firing_timer;
        firing_timer = timer;
        const std::function<void()> run = handler; // the timer may go while it runs
        run();
        firing_timer = outer;
    }, Qt::DirectConnection);
}

} // namespace

zr_requests::zr_requests(message_sender send)
    : m_send(std::move(send))
    , m_refusal_timer(new QTimer)
{
    // Single shot at zero interval: refused callbacks run on a later pass of the event loop, after
    // add() has returned the id they will be given.
    m_refusal_timer->setSingleShot(true);
    m_refusal_timer->setInterval(0);
    on_timeout(m_refusal_timer, [this] { flush_refused(); });
}

zr_requests::~zr_requests()
{
    for (auto& entry : m_ports)
        dispose(entry.second->timer);
    dispose(m_refusal_timer);
}

void zr_requests::dispose(QTimer* timer)
{
    if (!timer)
        return;
    timer->stop();
    if (timer != firing_timer) {
        delete timer;
        return;
    }
    // The handler holds raw pointers to this object and perhaps a port, which may be gone before
    // the deferred delete happens.
    QObject::disconnect(timer, nullptr, nullptr, nullptr);
    timer->deleteLater();
}

quint64 zr_requests::add(const std::shared_ptr<zr_port_link>& link, const QByteArray& payload, int timeout_ms,
                         reply_callback done)
{
    if (m_ending)
        return 0;
    std::unique_ptr<port>& slot = m_ports[link->name()];
    if (slot && slot->link != link) {
        // Another channel's requests under the name: they end as closed.
        for (request& r : slot->queue)
            m_refused.push_back({std::move(r.done), r.id, zr_reply_closed});
        slot->link->stop_awaiting();
        dispose(slot->timer);
        slot.reset();
        m_refusal_timer->start();
    }
    if (!slot) {
        slot = std::make_unique<port>();
        slot->link = link;
        slot->timer = new QTimer;
        slot->timer->setSingleShot(true);
        // The port lives on the heap behind its unique_ptr, so this pointer survives changes to
        // the map; whoever drops the port disposes of the timer first.
        port* p = slot.get();
        on_timeout(slot->timer, [this, p] { timed_out(*p); });
    }
    // Ids start at 1 and are shared by all ports, which leaves 0 to mean refused because the
    // manager is ending.
    const quint64 id = ++m_last_id;
    slot->queue.push_back({id, payload, timeout_ms, std::move(done)});
    if (!slot->in_flight)
        send_next(*slot);
    return id;
}

// With timeouts 0, 500 and 500 queued, the first moves to m_refused unsent, the second goes out
// and starts the timer, and the third stays queued until that one is answered or expires.
void zr_requests::send_next(port& p)
{
    while (!p.queue.empty()) {
        request& next = p.queue.front();
        if (next.timeout_ms > 0) {
            // Blocks pushed from now on may answer it, so this comes first.
            p.link->await_reply();
            if (m_send(*p.link, next.payload)) {
                p.in_flight = true;
                p.timer->start(next.timeout_ms);
                return;
            }
            p.link->stop_awaiting();
        }
        m_refused.push_back({std::move(next.done), next.id, zr_reply_refused});
        p.queue.pop_front();
        m_refusal_timer->start();
    }
    p.in_flight = false;
}

bool zr_requests::take_reply(zr_port_link& link, quint64 block_number, const QSharedPointer<QByteArray>& block)
{
    // Besides the block number, the link must be the very object registered: a replaced channel's
    // link has the same name but may not answer its successor's request.
    if (!link.answers_request(block_number))
        return false;
    const auto found = m_ports.find(link.name());
    if (found == m_ports.end() || found->second->link.get() != &link || !found->second->in_flight)
        return false;
    port& p = *found->second;
    // Taken off the queue before send_next(), which treats the front as the next request to send.
    request answered = std::move(p.queue.front());
    p.queue.pop_front();
    p.timer->stop();
    link.stop_awaiting();
    link.count_request(true);
    p.in_flight = false;
    send_next(p);
    // Last: the callback may end the port or the manager.
    answered.done(answered.id, zr_reply_ok, block);
    return true;
}

void zr_requests::timed_out(port& p)
{
    if (!p.in_flight || p.queue.empty())
        return;
    request expired = std::move(p.queue.front());
    p.queue.pop_front();
    p.link->stop_awaiting();
    p.link->count_request(false);
    p.in_flight = false;
    // The next request goes out before the callback runs, because the callback may destroy p and
    // this object.
    send_next(p);
    expired.done(expired.id, zr_reply_timeout, QSharedPointer<QByteArray>());
}

void zr_requests::flush_refused()
{
    ended_list list;
    // Swapped out first, so a refusal added by a callback lands in the emptied member and restarts
    // the timer instead of growing the list being walked.
    list.swap(m_refused);
    run(list);
}

zr_requests::ended_list zr_requests::cancel(const QString& name, zr_reply_status status)
{
    ended_list list;
    const auto found = m_ports.find(name);
    if (found == m_ports.end())
        return list;
    std::unique_ptr<port> p = std::move(found->second);
    // cancel_all() passes the map's own key as name, so name must not be read after this erase.
    m_ports.erase(found);
    p->link->stop_awaiting();
    dispose(p->timer);
    for (request& r : p->queue)
        list.push_back({std::move(r.done), r.id, status});
    return list;
}

zr_requests::ended_list zr_requests::cancel_all(zr_reply_status status)
{
    m_ending = true;
    // Refusals already decided keep their status, ahead of the rest.
    ended_list list;
    list.swap(m_refused);
    // Each cancel() erases the entry it is given, which is what ends this loop.
    while (!m_ports.empty()) {
        const ended_list one = cancel(m_ports.begin()->first, status);
        list.insert(list.end(), one.begin(), one.end());
    }
    return list;
}

void zr_requests::run(const ended_list& list)
{
    for (const ended& e : list)
        if (e.done)
            e.done(e.id, e.status, QSharedPointer<QByteArray>());
}
