// SPDX-License-Identifier: MIT
// A serial server on 127.0.0.1 that speaks just enough RFC 2217 for tests
// of what a server tells: it agrees to COM-PORT-OPTION (refusing every
// other option), acknowledges each command by echoing its value, and sends
// NOTIFY-MODEMSTATE values when told to. It has no device: data is ignored.
//
// Thread contract: the server runs on a thread of its own; every member
// may be called from any thread.
#ifndef ZR_SCRIPTED_RFC2217_H
#define ZR_SCRIPTED_RFC2217_H

#include <QList>
#include <QString>

#include <memory>

class zr_scripted_rfc2217
{
public:
    zr_scripted_rfc2217();
    ~zr_scripted_rfc2217();
    zr_scripted_rfc2217(const zr_scripted_rfc2217&) = delete;
    zr_scripted_rfc2217& operator=(const zr_scripted_rfc2217&) = delete;

    // 0 when it could not listen.
    quint16 port() const;
    QString url(const QString& scheme = QStringLiteral("rfc2217")) const;

    // Sends NOTIFY-MODEMSTATE state to every connected client; returns once
    // it is written to their sockets.
    void send_modem_state(quint8 state);
    // The SET-MODEMSTATE-MASK values received so far, in order.
    QList<int> masks() const;
    // Connections accepted so far, and open now.
    int connections() const;
    int open_connections() const;

private:
    class worker;
    std::unique_ptr<worker> m_worker;
};

#endif // ZR_SCRIPTED_RFC2217_H
