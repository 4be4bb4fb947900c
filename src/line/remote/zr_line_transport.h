// SPDX-License-Identifier: MIT
// The socket a network line talks through, chosen once from the name: plain
// TCP, or TLS over it. The line reads, writes and watches one QTcpSocket
// either way; the transport says when the stream is ready (connected() for
// TCP, encrypted() once the server is verified for TLS) and puts a failure
// in words.
//
// TLS is always verified: TLS 1.2 or later, the server's certificate
// against the authorities and the peer name (zr_tls_config.h). Its errors
// are never ignored, so a connection is either verified or fails; nothing
// falls back to plain text.
//
// Thread contract: made, used and destroyed on the line's thread.
#ifndef ZR_LINE_TRANSPORT_H
#define ZR_LINE_TRANSPORT_H

#include "zr_remote_options.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QTcpSocket;

class zr_line_transport
{
public:
    virtual ~zr_line_transport() = default;

    // tls: a verified TLS stream. The socket is a child of parent.
    static std::unique_ptr<zr_line_transport> make(bool tls, QObject* parent);

    virtual QTcpSocket* socket() const = 0;
    virtual bool secure() const = 0;
    // Called (on the socket's signal, directly) when the stream is ready.
    virtual void on_ready(QObject* context, std::function<void()> ready) = 0;
    // Starts connecting; false with *why when it cannot. options may be
    // null (the defaults); what it holds was read before, so nothing here
    // reads a file.
    virtual bool connect_to(const QString& host, quint16 port, const zr_remote_options* options, QString* why) = 0;
    // Connected, and the TLS handshake not yet done.
    virtual bool handshaking() const = 0;
    // What went wrong with the connection, in Qt's words.
    virtual QString failure() const = 0;
    // Forgets what the last connection said.
    virtual void reset() = 0;
};

#endif // ZR_LINE_TRANSPORT_H
