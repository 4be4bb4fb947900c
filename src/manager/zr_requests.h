// SPDX-License-Identifier: MIT
// Requests waiting for their replies, per port.
//
// Requests live on the manager's thread: the reply reaches that thread
// anyway (through the port's link, in line order with the other data), the
// callback must run there, and the manager's registry decides what close,
// loss and its own end cancel. The channel's thread only decodes; it never
// learns which message is a reply.
//
// One request per port is in flight at a time; the rest wait behind it in
// order. A block answers the request in flight when the channel pushed it
// after the request went out (zr_port_link::await_reply()) and the
// request's match function, if it has one, takes it.
//
// A request with a context object reaches its callback through a relay
// (zr_reply_relay.h); the context's end abandons the request here.
//
// Re-entrancy: a host's callback may close or reopen ports or release the
// manager. Every callback is therefore run last, when nothing of this
// object is needed afterwards, or handed back to the caller (cancel()) to
// run at a point where the registry is consistent.
//
// Thread contract: the manager's thread only.
#ifndef ZR_REQUESTS_H
#define ZR_REQUESTS_H

#include "zr_port_link.h"
#include "zr_serial_manager.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QPointer>
#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class QObject;
class QTimer;

class zr_requests
{
public:
    using reply_callback = zr_serial_manager::reply_callback;
    // Hands payload to the port framed as a message; false when it was not
    // queued (not open, over the send limit, cannot be framed).
    using message_sender = std::function<bool(zr_port_link& link, const QByteArray& payload)>;

    // A request that ended without a reply, its callback not yet run.
    struct ended
    {
        reply_callback done;
        quint64 id;
        zr_reply_status status;
    };
    using ended_list = std::vector<ended>;

    explicit zr_requests(message_sender send);
    ~zr_requests();
    zr_requests(const zr_requests&) = delete;
    zr_requests& operator=(const zr_requests&) = delete;

    // Queues a request on link's port and sends it if the port is idle.
    // Its id, or 0 once the manager is ending.
    // match may be empty; context null for none (done then runs here).
    quint64 add(const std::shared_ptr<zr_port_link>& link, const QByteArray& payload, int timeout_ms,
                reply_callback done, zr_reply_match match, QObject* context);
    // A block handed over on link, numbered by link.next_handed_block():
    // true when it answered the request in flight (its callback has run,
    // last; the caller looks at nothing but the link afterwards). A match
    // function that threw leaves why in *match_error, for the caller to
    // report (once per request).
    bool take_reply(zr_port_link& link, quint64 block_number, const QSharedPointer<QByteArray>& block,
                    QString* match_error);
    // Ends every request of name's port with status; the caller runs them
    // (run()) once its own state is consistent.
    ended_list cancel(const QString& name, zr_reply_status status);
    // The manager ends: every request of every port, and from now on add()
    // refuses.
    ended_list cancel_all(zr_reply_status status);

    // Calls each callback in order; touches no object.
    static void run(const ended_list& list);

private:
    struct request
    {
        quint64 id;
        QByteArray payload;
        int timeout_ms;
        reply_callback done;
        zr_reply_match match; // empty: the first message is the reply
        bool match_reported = false;
        bool has_context = false;
        QPointer<QObject> context; // null as soon as the context's destruction begins
    };
    struct port
    {
        std::shared_ptr<zr_port_link> link;
        std::deque<request> queue; // the front is in flight when in_flight
        bool in_flight = false;
        QTimer* timer = nullptr;   // the front's timeout
        QElapsedTimer sent;        // when the front went out
    };

    // Sends the next requests until one is in flight; those refused end
    // through the refusal timer, never inside the caller's call.
    void send_next(port& p);
    void timed_out(port& p);
    // The context of request id on name's port is gone: it ends, uncalled.
    void abandon(const QString& name, quint64 id);
    // The same for the front of p's queue, not in flight.
    void abandon_front(port& p);
    // Whether block answers r; a throw is no match, its reason kept once.
    static bool matches(request& r, const QByteArray& block, QString* match_error);
    void flush_refused();
    static void dispose(QTimer* timer);

    message_sender m_send;
    std::map<QString, std::unique_ptr<port>> m_ports;
    ended_list m_refused;          // run by m_refusal_timer
    std::vector<reply_callback> m_abandoned; // never run; let go by m_refusal_timer
    QTimer* m_refusal_timer = nullptr;
    quint64 m_last_id = 0;
    bool m_ending = false;
    // Relays outlive this object in callback lists being run; they look
    // at it only while this lives.
    const std::shared_ptr<zr_requests*> m_self;
};

#endif // ZR_REQUESTS_H
