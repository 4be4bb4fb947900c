// SPDX-License-Identifier: MIT
// Small pieces the tests of network ports share: every byte value and a
// TCP server that accepts and never answers. On 127.0.0.1 only.
#ifndef ZR_NETWORK_FIXTURES_H
#define ZR_NETWORK_FIXTURES_H

#include "zr_serial_manager.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

namespace zr_test {

// The 256 byte values, times over.
inline QByteArray every_byte_value(int times)
{
    QByteArray out;
    for (int t = 0; t < times; ++t)
        for (int i = 0; i < 256; ++i)
            out.append(char(i));
    return out;
}

// Accepts connections and says nothing (a handshake or a negotiation that
// never ends).
class silent_server
{
public:
    silent_server()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                s->setParent(&m_server);
                ++accepted;
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    int accepted = 0;

private:
    QTcpServer m_server;
};

} // namespace zr_test

#endif // ZR_NETWORK_FIXTURES_H
