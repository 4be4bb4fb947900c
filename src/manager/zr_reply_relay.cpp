// SPDX-License-Identifier: MIT
#include "zr_reply_relay.h"

// Routes an outcome through a signal to a lambda tied to the context, so the connection picks the
// thread. Destruction of the context runs the abandoned hook instead.
zr_reply_relay::zr_reply_relay(QObject* context, zr_serial_manager::reply_callback done,
                               std::function<void()> abandoned)
{
    // Automatic: direct on the context's own thread, queued otherwise.
    connect(this, &zr_reply_relay::outcome, context,
            [done = std::move(done)](quint64 id, int status, QSharedPointer<QByteArray> reply) {
                done(id, zr_reply_status(status), std::move(reply));
            });
    connect(context, &QObject::destroyed, this, [abandoned = std::move(abandoned)] { abandoned(); });
}

zr_serial_manager::reply_callback zr_reply_relay::callback_for(std::shared_ptr<zr_reply_relay> relay)
{
    // The status travels as an int and becomes a zr_reply_status again in the connected lambda.
    return [relay = std::move(relay)](quint64 id, zr_reply_status status, QSharedPointer<QByteArray> reply) {
        emit relay->outcome(id, int(status), std::move(reply));
    };
}
