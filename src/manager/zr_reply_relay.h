// SPDX-License-Identifier: MIT
// Carries a request's outcome to the host's context object.
//
// A Qt connection to the context does what a context promises: the
// callback runs on the context's thread, and Qt drops the call (queued or
// not yet made) once the context is destroyed, under its own lock, however
// the two threads interleave. The relay lives on the manager's thread and
// goes with the request's callback.
#ifndef ZR_REPLY_RELAY_H
#define ZR_REPLY_RELAY_H

#include "zr_serial_manager.h"

#include <QObject>
#include <QSharedPointer>

#include <functional>

class zr_reply_relay : public QObject
{
    Q_OBJECT
public:
    // abandoned runs on the manager's thread when context is destroyed
    // while the relay lives.
    zr_reply_relay(QObject* context, zr_serial_manager::reply_callback done, std::function<void()> abandoned);

    // The callback to store with the request: it hands the outcome to the
    // context's thread through relay, which it keeps alive.
    static zr_serial_manager::reply_callback callback_for(std::shared_ptr<zr_reply_relay> relay);

signals:
    void outcome(quint64 id, int status, QSharedPointer<QByteArray> reply);
};

#endif // ZR_REPLY_RELAY_H
