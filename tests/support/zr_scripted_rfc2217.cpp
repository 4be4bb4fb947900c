// SPDX-License-Identifier: MIT
#include "zr_scripted_rfc2217.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <mutex>

namespace {

// Runs a small telnet server on a thread of its own and lets tests talk to it from other threads.
// Calls that touch sockets are queued to the worker and wait on a semaphore, while counters and
// masks are read under a mutex. Incoming bytes go through a per-client state machine that answers
// option offers and echoes each COM-PORT command back with its number raised by 100. The worker's
// constructor returns only once the listening attempt is over, so the port can be read without a
// lock.
constexpr quint8 IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;
constexpr quint8 com_port_option = 44;
constexpr quint8 set_modemstate_mask = 11;
constexpr quint8 notify_modemstate = 7;
constexpr quint8 server_offset = 100;

// Doubles each 255 in the value so the receiver cannot take it for the IAC that ends the block:
// command 111 with value 255 becomes 255 250 44 111 255 255 255 240.
QByteArray subnegotiation(quint8 command, const QByteArray& value)
{
    QByteArray out;
    out.append(char(IAC)).append(char(SB)).append(char(com_port_option)).append(char(command));
    for (const char c : value) {
        out.append(c);
        if (quint8(c) == IAC)
            out.append(c);
    }
    out.append(char(IAC)).append(char(SE));
    return out;
}

// The telnet stream of one client, byte by byte.
struct client_stream
{
    // Kept between reads, because TCP may split a telnet sequence at any byte.
    enum class at { data, iac, option, sb, sb_iac } state = at::data;
    quint8 verb = 0;
    QByteArray body;
};

} // namespace

class zr_scripted_rfc2217::worker : public QObject
{
public:
    worker()
    {
        moveToThread(&m_thread);
        m_thread.start();
        QSemaphore ready;
        QMetaObject::invokeMethod(this, [this, &ready] {
            // Created inside the queued call so that the server and its sockets belong to the
            // worker's thread, whose event loop serves them.
            m_server = new QTcpServer(this);
            if (m_server->listen(QHostAddress::LocalHost, 0))
                m_port = m_server->serverPort();
            connect(m_server, &QTcpServer::newConnection, this, &worker::accept, Qt::DirectConnection);
            ready.release();
        }, Qt::QueuedConnection);
        ready.acquire();
    }

    ~worker() override
    {
        QSemaphore done;
        QMetaObject::invokeMethod(this, [this, &done] {
            // abort() can emit disconnected at once, and that handler edits m_clients and
            // schedules a deletion. The list is therefore copied and cleared and the handlers are
            // cut before each socket is deleted here.
            const QList<QTcpSocket*> clients = m_clients;
            m_clients.clear();
            for (QTcpSocket* s : clients) {
                s->disconnect(this);
                s->abort();
                delete s;
            }
            delete m_server;
            m_server = nullptr;
            done.release();
        }, Qt::QueuedConnection);
        done.acquire();
        m_thread.quit();
        m_thread.wait();
    }

    // Must not be called on the worker's own thread: the queued call could not run while that
    // thread waits for it.
    void send(const QByteArray& bytes)
    {
        QSemaphore done;
        QMetaObject::invokeMethod(this, [this, bytes, &done] {
            for (QTcpSocket* s : m_clients) {
                s->write(bytes);
                s->flush();
            }
            done.release();
        }, Qt::QueuedConnection);
        done.acquire();
    }

    quint16 m_port = 0;
    mutable std::mutex m_mutex;
    QList<int> m_masks;       // under m_mutex
    int m_connections = 0;    // under m_mutex
    int m_open = 0;           // under m_mutex

private:
    void accept()
    {
        while (QTcpSocket* s = m_server->nextPendingConnection()) {
            m_clients.append(s);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_connections;
                ++m_open;
            }
            auto stream = std::make_shared<client_stream>();
            connect(s, &QTcpSocket::readyRead, this, [this, s, stream] { read(s, *stream); }, Qt::DirectConnection);
            connect(s, &QTcpSocket::disconnected, this, [this, s] {
                m_clients.removeAll(s);
                // deleteLater() because this runs inside a signal of the socket itself.
                s->deleteLater();
                std::lock_guard<std::mutex> lock(m_mutex);
                --m_open;
            }, Qt::DirectConnection);
        }
    }

    // Collects all replies to one read and writes them together. For 255 250 44 11 255 255 255 240
    // the doubled 255 adds one byte, so the body is 44 11 255 when the last pair ends the block.
    void read(QTcpSocket* s, client_stream& st)
    {
        QByteArray out;
        for (const char ch : s->readAll()) {
            const quint8 c = quint8(ch);
            switch (st.state) {
            case client_stream::at::data:
                if (c == IAC)
                    st.state = client_stream::at::iac;
                break;
            case client_stream::at::iac:
                if (c == SB) {
                    st.body.clear();
                    st.state = client_stream::at::sb;
                } else if (c == WILL || c == WONT || c == DO || c == DONT) {
                    st.verb = c;
                    st.state = client_stream::at::option;
                } else {
                    st.state = client_stream::at::data;
                }
                break;
            case client_stream::at::option:
                // Only WILL 44 is accepted, with DO. Any DO gets WONT, even for 44, and WONT and
                // DONT get no reply.
                if (st.verb == WILL)
                    out.append(char(IAC)).append(char(c == com_port_option ? DO : DONT)).append(char(c));
                else if (st.verb == DO)
                    out.append(char(IAC)).append(char(WONT)).append(char(c));
                st.state = client_stream::at::data;
                break;
            case client_stream::at::sb:
                if (c == IAC)
                    st.state = client_stream::at::sb_iac;
                else
                    st.body.append(char(c));
                break;
            case client_stream::at::sb_iac:
                if (c == IAC) {
                    st.body.append(char(c));
                    st.state = client_stream::at::sb;
                } else {
                    // Any byte but a second IAC ends the block here, not just SE.
                    out += answer(st.body);
                    st.state = client_stream::at::data;
                }
                break;
            }
        }
        if (!out.isEmpty())
            s->write(out);
    }

    QByteArray answer(const QByteArray& body)
    {
        if (body.size() < 2 || quint8(body[0]) != com_port_option)
            return {};
        const quint8 command = quint8(body[1]);
        // A mask command without a value is still acknowledged, but nothing is recorded.
        if (command == set_modemstate_mask && body.size() >= 3) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_masks.append(quint8(body[2]));
        }
        return subnegotiation(quint8(command + server_offset), body.mid(2));
    }

    QThread m_thread;
    QTcpServer* m_server = nullptr;
    // Touched only on the worker's thread, so it needs no lock.
    QList<QTcpSocket*> m_clients;
};

zr_scripted_rfc2217::zr_scripted_rfc2217()
    : m_worker(new worker)
{
}

// Defined here, where worker is a complete type, as unique_ptr needs to delete it.
zr_scripted_rfc2217::~zr_scripted_rfc2217() = default;

quint16 zr_scripted_rfc2217::port() const
{
    return m_worker->m_port;
}

QString zr_scripted_rfc2217::url(const QString& scheme) const
{
    return QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(port());
}

void zr_scripted_rfc2217::send_modem_state(quint8 state)
{
    // Goes out as command 107; state 128 gives 255 250 44 107 128 255 240.
    m_worker->send(subnegotiation(quint8(notify_modemstate + server_offset), QByteArray(1, char(state))));
}

QList<int> zr_scripted_rfc2217::masks() const
{
    std::lock_guard<std::mutex> lock(m_worker->m_mutex);
    return m_worker->m_masks;
}

int zr_scripted_rfc2217::connections() const
{
    std::lock_guard<std::mutex> lock(m_worker->m_mutex);
    return m_worker->m_connections;
}

int zr_scripted_rfc2217::open_connections() const
{
    std::lock_guard<std::mutex> lock(m_worker->m_mutex);
    return m_worker->m_open;
}
