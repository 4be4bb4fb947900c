// SPDX-License-Identifier: MIT
#include "zr_line_transport.h"

#include "zr_tls_config.h"

#include <QSslSocket>
#include <QStringList>
#include <QTcpSocket>

namespace {

// Puts a plain TCP socket and a TLS one behind the same interface, so the line drives both alike.
// The factory picks the class; the line then registers its ready callback, starts connecting, and
// asks for the failure text when the socket reports an error. Each class creates its socket as a
// child of the given parent and keeps a bare pointer to it. The TLS class also gathers
// verification errors until the next reset and prefers them to the socket's own text.
class tcp_transport : public zr_line_transport
{
public:
    explicit tcp_transport(QObject* parent) : m_socket(new QTcpSocket(parent)) {}

    QTcpSocket* socket() const override { return m_socket; }
    bool secure() const override { return false; }
    void on_ready(QObject* context, std::function<void()> ready) override
    {
        // Registered once: the connection survives abort(), so the same callback serves every
        // later reconnect.
        QObject::connect(m_socket, &QTcpSocket::connected, context, std::move(ready), Qt::DirectConnection);
    }
    bool connect_to(const QString& host, quint16 port, const zr_remote_options*, QString*) override
    {
        m_socket->connectToHost(host, port);
        return true;
    }
    bool handshaking() const override { return false; }
    QString failure() const override { return m_socket->errorString(); }
    void reset() override {}

private:
    QTcpSocket* m_socket;
};

class tls_transport : public zr_line_transport
{
public:
    explicit tls_transport(QObject* parent) : m_socket(new QSslSocket(parent))
    {
        // Kept for the words: the socket's own error names only the first.
        QObject::connect(m_socket, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), m_socket,
                         [this](const QList<QSslError>& errors) {
                             // Qt emits sslErrors before the socket's error signal, so the list is
                             // filled by the time failure() is asked. Nothing here ignores the
                             // errors, so the handshake still fails.
                             for (const QSslError& e : errors)
                                 m_errors << e.errorString();
                         },
                         Qt::DirectConnection);
    }
    // The socket is the line's child and may outlive this by a moment.
    ~tls_transport() override { QObject::disconnect(m_socket, nullptr, m_socket, nullptr); }

    QTcpSocket* socket() const override { return m_socket; }
    bool secure() const override { return true; }
    void on_ready(QObject* context, std::function<void()> ready) override
    {
        QObject::connect(m_socket, &QSslSocket::encrypted, context, std::move(ready), Qt::DirectConnection);
    }
    bool connect_to(const QString& host, quint16 port, const zr_remote_options* options, QString* why) override
    {
        if (!QSslSocket::supportsSsl()) {
            *why = QStringLiteral("TLS is not available: Qt found no TLS library");
            // Returned before the socket is touched: no signal will follow, so the caller must
            // report *why itself.
            return false;
        }
        QSslConfiguration config;
        QString peer = host;
        if (options && options->tls_set) {
            config = options->tls;
            // Only the name checked against the certificate changes: with host "gw1" and peer name
            // "plant", the socket still connects to "gw1" but expects a certificate for "plant".
            if (!options->tls_peer_name.isEmpty())
                peer = options->tls_peer_name;
        } else if (!zr_tls_configuration(zr_tls_settings(), &config, why)) {
            return false; // names no file: reads none
        }
        m_socket->setSslConfiguration(config);
        m_socket->setPeerVerifyName(peer);
        m_socket->connectToHostEncrypted(host, port, peer);
        return true;
    }
    bool handshaking() const override
    {
        // Lets an open timeout tell a stalled handshake from a server that was never reached.
        return m_socket->state() == QAbstractSocket::ConnectedState && !m_socket->isEncrypted();
    }
    QString failure() const override
    {
        if (!m_errors.isEmpty())
            return QStringLiteral("TLS: ") + m_errors.join(QStringLiteral("; "));
        if (m_socket->error() >= QAbstractSocket::SslHandshakeFailedError
            && m_socket->error() <= QAbstractSocket::SslInvalidUserDataError)
            return QStringLiteral("TLS: ") + m_socket->errorString();
        return m_socket->errorString();
    }
    // Without this, a retry that fails for another reason would still report the old certificate
    // errors.
    void reset() override { m_errors.clear(); }

private:
    QSslSocket* m_socket;
    QStringList m_errors;
};

} // namespace

std::unique_ptr<zr_line_transport> zr_line_transport::make(bool tls, QObject* parent)
{
    if (tls)
        return std::make_unique<tls_transport>(parent);
    return std::make_unique<tcp_transport>(parent);
}
