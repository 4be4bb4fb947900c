// SPDX-License-Identifier: MIT
#include "zr_requests.h"

#include "zr_reply_relay.h"

#include <QTimer>

#include <algorithm>
#include <exception>

namespace {

// The timer whose timeout is being handled on this thread, if any: a
// callback run from it may end the manager, and a timer is not deleted
// inside its own signal.
thread_local QTimer* firing_timer = nullptr;

// Connects timeout to handler, marking the timer as firing meanwhile.
void on_timeout(QTimer* timer, std::function<void()> handler)
{
    QObject::connect(timer, &QTimer::timeout, timer, [timer, handler = std::move(handler)] {
        // Restored afterwards, so a timeout handled in a nested event loop leaves the outer timer
        // still marked as firing.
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
    , m_self(std::make_shared<zr_requests*>(this))
{
    m_refusal_timer->setSingleShot(true);
    // Zero fires on the next pass of the event loop, so a refusal decided inside add() reaches its
    // callback after add() has returned the id.
    m_refusal_timer->setInterval(0);
    on_timeout(m_refusal_timer, [this] { flush_refused(); });
}

// Runs no callback: requests still queued are dropped with m_ports. Whoever wants them told takes
// them with cancel_all() first.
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
    // The handler holds a plain pointer to this object or to a port, so it is cut off before the
    // event loop gets round to deleting the timer.
    QObject::disconnect(timer, nullptr, nullptr, nullptr);
    timer->deleteLater();
}

quint64 zr_requests::add(const std::shared_ptr<zr_port_link>& link, const QByteArray& payload, int timeout_ms,
                         reply_callback done, zr_reply_match match, QObject* context)
{
    if (m_ending)
        return 0;
    // Fixed before the relay is built, because the relay's lambda carries it. The first id is 1,
    // which leaves 0 free to mean that add() refused.
    const quint64 id = m_last_id + 1;
    if (context) {
        const std::weak_ptr<zr_requests*> self = m_self;
        const QString name = link->name();
        auto relay = std::make_shared<zr_reply_relay>(context, std::move(done), [self, name, id] {
            if (const auto alive = self.lock())
                (*alive)->abandon(name, id);
        });
        // From here done owns the relay, so destroying done may destroy the relay too.
        done = zr_reply_relay::callback_for(std::move(relay));
    }
    std::unique_ptr<port>& slot = m_ports[link->name()];
    if (slot && slot->link != link) {
        // Another channel's requests under the name: they end as closed.
        for (request& r : slot->queue)
            m_refused.push_back({std::move(r.done), r.id, zr_reply_closed});
        slot->link->stop_awaiting();
        // A port holds its timer by plain pointer, and the timer's handler holds the port's
        // address, so the timer goes before the port.
        dispose(slot->timer);
        slot.reset();
        m_refusal_timer->start();
    }
    if (!slot) {
        slot = std::make_unique<port>();
        slot->link = link;
        slot->timer = new QTimer;
        slot->timer->setSingleShot(true);
        // A coarse timer may fire up to 5% early; a timeout never ends a request early.
        slot->timer->setTimerType(Qt::PreciseTimer);
        // This address stays good while other ports come and go, since the map stores ports by
        // unique_ptr.
        port* p = slot.get();
        on_timeout(slot->timer, [this, p] { timed_out(*p); });
    }
    m_last_id = id;
    slot->queue.push_back({id, payload, timeout_ms, std::move(done), std::move(match), false, context != nullptr,
                           QPointer<QObject>(context)});
    // On a busy port the request just waits; the end of the one in flight calls send_next().
    if (!slot->in_flight)
        send_next(*slot);
    // Also returned when sending was refused: the callback then gets this id with
    // zr_reply_refused.
    return id;
}

// Walks from the front until a message is queued, dropping refused and abandoned requests on the
// way. It runs no request's callback itself, so callers can still use p afterwards.
void zr_requests::send_next(port& p)
{
    while (!p.queue.empty()) {
        request& next = p.queue.front();
        if (next.has_context && next.context.isNull()) {
            // Its context is being destroyed; its own notice comes later.
            abandon_front(p);
            continue;
        }
        // A timeout of zero or less is refused without sending anything.
        if (next.timeout_ms > 0) {
            // Blocks pushed from now on may answer it, so this comes first.
            p.link->await_reply();
            if (m_send(*p.link, next.payload)) {
                p.in_flight = true;
                p.sent.start();
                p.timer->start(next.timeout_ms);
                return;
            }
            p.link->stop_awaiting();
        }
        m_refused.push_back({std::move(next.done), next.id, zr_reply_refused});
        p.queue.pop_front();
        m_refusal_timer->start();
    }
    // Reached only with an empty queue: the port is idle and the next add() sends at once.
    p.in_flight = false;
}

bool zr_requests::matches(request& r, const QByteArray& block, QString* match_error)
{
    if (!r.match)
        return true;
    QString why;
    try {
        // A throw from the host's function stops here, and the block then goes on to the host as
        // ordinary data.
        return r.match(block);
    } catch (const std::exception& e) {
        why = QString::fromLocal8Bit(e.what());
    } catch (...) {
        why = QStringLiteral("an exception that is not a std::exception");
    }
    // Only the first throw of a request fills *match_error; later ones count as no match without a
    // message.
    if (!r.match_reported) {
        r.match_reported = true;
        *match_error = QStringLiteral("request %1: the reply match threw (%2); taken as no match").arg(r.id).arg(why);
    }
    return false;
}

bool zr_requests::take_reply(zr_port_link& link, quint64 block_number, const QSharedPointer<QByteArray>& block,
                             QString* match_error)
{
    if (!link.answers_request(block_number))
        return false;
    const auto found = m_ports.find(link.name());
    // The link is compared as well as the name, so a block from an earlier channel cannot answer a
    // request made on its successor.
    if (found == m_ports.end() || found->second->link.get() != &link || !found->second->in_flight)
        return false;
    port& p = *found->second;
    // Compared with the flag after matches(), this tells a first throw from a repeated one, so
    // match_errors rises once per request.
    const bool reported = p.queue.front().match_reported;
    if (!matches(p.queue.front(), block ? *block : QByteArray(), match_error)) {
        ++link.request_counts().messages_unsolicited;
        if (!reported && p.queue.front().match_reported)
            ++link.request_counts().match_errors;
        return false;
    }
    request answered = std::move(p.queue.front());
    p.queue.pop_front();
    p.timer->stop();
    link.stop_awaiting();
    link.count_request(true);
    p.in_flight = false;
    // The next request goes out before the callback, because p may no longer exist once the
    // callback has run.
    send_next(p);
    // Last: the callback may end the port or the manager.
    answered.done(answered.id, zr_reply_ok, block);
    return true;
}

void zr_requests::timed_out(port& p)
{
    if (!p.in_flight || p.queue.empty())
        return;
    // Widened before multiplying: 3000 ms is 3,000,000,000 ns, more than a 32-bit int holds.
    const qint64 left_ns = qint64(p.queue.front().timeout_ms) * 1000000 - p.sent.nsecsElapsed();
    // Rounded up to whole milliseconds: with 600,000 ns left the timer runs 1 ms more, where
    // rounding down would restart it with 0.
    if (left_ns > 0) {
        // Never early, whatever the timer's own rounding.
        p.timer->start(int((left_ns + 999999) / 1000000));
        return;
    }
    request expired = std::move(p.queue.front());
    p.queue.pop_front();
    p.link->stop_awaiting();
    p.link->count_request(false);
    p.in_flight = false;
    send_next(p);
    // Last for the same reason as in take_reply(); expired is a local, so it survives the end of
    // the port.
    expired.done(expired.id, zr_reply_timeout, QSharedPointer<QByteArray>());
}

void zr_requests::abandon(const QString& name, quint64 id)
{
    const auto found = m_ports.find(name);
    if (found == m_ports.end())
        return;
    port& p = *found->second;
    const auto it = std::find_if(p.queue.begin(), p.queue.end(), [id](const request& r) { return r.id == id; });
    // The request may have ended already while its relay is still held by a callback list.
    if (it == p.queue.end())
        return;
    // Worked out before the erase, which would put another request at the front.
    const bool was_in_flight = p.in_flight && it == p.queue.begin();
    // Its relay is running this: it goes later, from the refusal timer.
    m_abandoned.push_back(std::move(it->done));
    p.queue.erase(it);
    m_refusal_timer->start();
    ++p.link->request_counts().requests_abandoned;
    if (was_in_flight) {
        p.timer->stop();
        p.link->stop_awaiting();
        p.in_flight = false;
        send_next(p);
    }
}

// Takes the request out ahead of its context's notice; when that comes, abandon() no longer finds
// the id and does nothing.
void zr_requests::abandon_front(port& p)
{
    m_abandoned.push_back(std::move(p.queue.front().done));
    p.queue.pop_front();
    m_refusal_timer->start();
    ++p.link->request_counts().requests_abandoned;
}

void zr_requests::flush_refused()
{
    ended_list list;
    // Swapped into a local first: a callback may add new refusals, which wait for the next firing,
    // or release this object during run().
    list.swap(m_refused);
    m_abandoned.clear();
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
    // With the port gone, a callback that adds a request under the name starts a new one.
    m_ports.erase(found);
    p->link->stop_awaiting();
    dispose(p->timer);
    for (request& r : p->queue)
        list.push_back({std::move(r.done), r.id, status});
    return list;
}

zr_requests::ended_list zr_requests::cancel_all(zr_reply_status status)
{
    // Set before anything is collected, so a callback run from the returned list gets 0 from
    // add().
    m_ending = true;
    // Refusals already decided keep their status, ahead of the rest.
    ended_list list;
    list.swap(m_refused);
    // Starts from begin() each time, since cancel() erases the entry it was given.
    while (!m_ports.empty()) {
        const ended_list one = cancel(m_ports.begin()->first, status);
        list.insert(list.end(), one.begin(), one.end());
    }
    return list;
}

// The list must belong to the caller, not to a zr_requests, as a callback may release that object
// halfway through the loop.
void zr_requests::run(const ended_list& list)
{
    for (const ended& e : list)
        if (e.done)
            e.done(e.id, e.status, QSharedPointer<QByteArray>());
}
