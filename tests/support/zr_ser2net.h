// SPDX-License-Identifier: MIT
// A real ser2net for the tests of ports on other machines: started as a
// child process on 127.0.0.1 with ports of its own and a virtual port as
// its device, one RFC 2217 accepter and one raw accepter on the same device,
// and any TLS accepters a test adds on the same device before start().
// The child inherits the rig's mount namespace, so it sees /dev/<name>.
// A missing ser2net skips the test, and fails it under CI.
#ifndef ZR_SER2NET_H
#define ZR_SER2NET_H

#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace vport {
class device;
}

namespace zr_test {

// An accepter of ser2net's ssl layer: its key and certificate, and, with
// auth_dir, client certificates required (clientauth) and checked against
// auth_dir/NAME/allowed_certs/, NAME the client certificate's common name.
struct tls_accepter
{
    QString key_file;
    QString cert_file;
    bool rfc2217 = true; // false: raw TCP under TLS
    QString auth_dir;
};

class ser2net_server
{
public:
    // The ports are picked now and kept across restarts.
    explicit ser2net_server(const QString& device_path);
    ~ser2net_server();
    ser2net_server(const ser2net_server&) = delete;
    ser2net_server& operator=(const ser2net_server&) = delete;

    static bool installed();

    // Before start(): one more accepter, on a port of its own kept across
    // restarts; returns its name (rfc2217s://127.0.0.1:PORT or tcps://...).
    QString add_tls_accepter(const tls_accepter& accepter);

    // Starts it and waits until every port listens; false with *why otherwise.
    bool start(QString* why);
    // Terminates it (SIGTERM, then SIGKILL) and waits for it.
    void stop();
    bool running() const { return m_process.state() != QProcess::NotRunning; }

    quint16 rfc2217_port() const { return m_rfc2217_port; }
    quint16 raw_port() const { return m_raw_port; }
    QString rfc2217_name() const;
    QString raw_name() const;
    // What it printed so far, for failure messages.
    QByteArray output();

private:
    QString tls_connections(const QString& connector) const;

    QString m_device;
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_rfc2217_port = 0;
    quint16 m_raw_port = 0;
    QByteArray m_output;
    struct tls_port
    {
        tls_accepter accepter;
        quint16 port;
    };
    QList<tls_port> m_tls;
};

// Whether something listens on 127.0.0.1:port (from /proc/net/tcp).
bool tcp_listening(quint16 port);

// The set-up the tests of network ports begin with: plugs the rig's device
// device_name and starts a ser2net in front of it, once add_accepters (when
// given) has added its accepters. False with *why. VPORT_REQUIRE() and
// SER2NET_REQUIRE() come first, in the test function.
bool start_ser2net(const QString& device_name, std::unique_ptr<vport::device>* device,
                   std::unique_ptr<ser2net_server>* server, QString* why,
                   const std::function<void(ser2net_server&)>& add_accepters = {});

// What the server printed, shown when the current test function failed.
void report_if_failed(ser2net_server* server);

} // namespace zr_test

// Skips (or, under CI, fails) a test function when ser2net is not installed.
#define SER2NET_REQUIRE()                                                                \
    do {                                                                                 \
        if (!zr_test::ser2net_server::installed()) {                                     \
            if (vport::under_ci())                                                       \
                QFAIL("ser2net is not installed under CI");                             \
            QSKIP("ser2net is not installed (apt-get install ser2net)");                 \
        }                                                                                \
    } while (0)

#endif // ZR_SER2NET_H
