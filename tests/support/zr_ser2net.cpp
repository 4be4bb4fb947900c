// SPDX-License-Identifier: MIT
#include "zr_ser2net.h"

#include "vport_rig.h"

#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>
#include <QThread>

namespace zr_test {

namespace {

// Runs a ser2net child in front of a device and tells when it can be connected to. A port is
// picked by letting the system choose one for a probe socket, which closes on return so that
// ser2net can bind the number later; 0 means the probe could not listen. The numbers go into a
// configuration that start() writes afresh, and start() then polls the kernel's socket table until
// they all listen. Accepters have to be added before that. Output gathers in one buffer that is
// kept across stops and restarts.
quint16 free_port()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

} // namespace

bool tcp_listening(quint16 port)
{
    QFile f(QStringLiteral("/proc/net/tcp"));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // "sl local_address rem_address st": 0100007F:PORT, state 0A is LISTEN.
    const QByteArray local = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields[1] == local && fields[3] == "0A")
            return true;
    }
    return false;
}

ser2net_server::ser2net_server(const QString& device_path) : m_device(device_path)
{
    m_rfc2217_port = free_port();
    // The first probe is closed by now, so the system may hand out the same number again.
    do
        m_raw_port = free_port();
    while (m_raw_port == m_rfc2217_port);
    // readAll() in output() takes standard output alone, so standard error has to be merged into
    // it.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

ser2net_server::~ser2net_server() { stop(); }

bool ser2net_server::installed()
{
    return !QStandardPaths::findExecutable(QStringLiteral("ser2net")).isEmpty()
           || QFile::exists(QStringLiteral("/usr/sbin/ser2net"));
}

QString ser2net_server::rfc2217_name() const
{
    return QStringLiteral("rfc2217://127.0.0.1:%1").arg(m_rfc2217_port);
}

QString ser2net_server::raw_name() const { return QStringLiteral("tcp://127.0.0.1:%1").arg(m_raw_port); }

QString ser2net_server::add_tls_accepter(const tls_accepter& accepter)
{
    quint16 port = 0;
    // Picked ports stay unbound until start(), so a new one is compared with the earlier picks
    // too.
    const auto taken = [&](quint16 p) {
        if (p == 0 || p == m_rfc2217_port || p == m_raw_port)
            return true;
        for (const tls_port& t : m_tls)
            if (t.port == p)
                return true;
        return false;
    };
    do
        port = free_port();
    while (taken(port));
    m_tls.append({accepter, port});
    return QStringLiteral("%1://127.0.0.1:%2").arg(accepter.rfc2217 ? "rfc2217s" : "tcps").arg(port);
}

// Reading empties the process's buffer, so the new part is appended and the whole text returned.
QByteArray ser2net_server::output()
{
    m_output += m_process.readAll();
    return m_output;
}

// Builds one YAML connection per accepter, told apart by index (remote_tls0, remote_tls1). The
// layers run from the outermost in: telnet when RFC 2217 is wanted, then ssl, then tcp. With no
// accepters the result is empty and the configuration holds just the two plain connections.
QString ser2net_server::tls_connections(const QString& connector) const
{
    QString out;
    for (int i = 0; i < m_tls.size(); ++i) {
        const tls_accepter& a = m_tls[i].accepter;
        QString ssl = QStringLiteral("ssl(key=%1,cert=%2%3)")
                          .arg(a.key_file, a.cert_file, a.auth_dir.isEmpty() ? "" : ",clientauth");
        out += QStringLiteral("connection: &remote_tls%1\n"
                              "    accepter: %2%3,tcp(nodelay),127.0.0.1,%4\n"
                              "    enable: on\n"
                              "    options:\n"
                              "      kickolduser: false\n"
                              "      chardelay: false\n"
                              "      dev-to-net-bufsize: 65536\n"
                              "      net-to-dev-bufsize: 65536\n")
                   .arg(i)
                   .arg(a.rfc2217 ? "telnet(rfc2217)," : "", ssl)
                   .arg(m_tls[i].port);
        // Stands at the indent of the other options and before the connector line, which ends that
        // block.
        if (!a.auth_dir.isEmpty())
            out += QStringLiteral("      authdir: %1\n").arg(a.auth_dir);
        out += QStringLiteral("    connector: %1\n").arg(connector);
    }
    return out;
}

// Needs a non-null why, which is written without a check. After stop() it can be called again with
// the same ports.
bool ser2net_server::start(QString* why)
{
    if (!m_dir.isValid() || !m_rfc2217_port || !m_raw_port) {
        *why = QStringLiteral("no temporary directory or no free port");
        return false;
    }
    // The same text as the README's example.
    const QString connector = QStringLiteral("serialdev(nouucplock),%1,9600n81,local").arg(m_device);
    const QString config = QStringLiteral(
                               "%YAML 1.1\n---\n"
                               "connection: &remote\n"
                               "    accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1,%1\n"
                               "    enable: on\n"
                               "    options:\n"
                               "      kickolduser: false\n"
                               "      chardelay: false\n"
                               "      dev-to-net-bufsize: 65536\n"
                               "      net-to-dev-bufsize: 65536\n"
                               "    connector: %3\n"
                               "connection: &remote_raw\n"
                               "    accepter: tcp(nodelay),127.0.0.1,%2\n"
                               "    enable: on\n"
                               "    options:\n"
                               "      kickolduser: false\n"
                               "      chardelay: false\n"
                               "      dev-to-net-bufsize: 65536\n"
                               "      net-to-dev-bufsize: 65536\n"
                               "    connector: %3\n")
                               .arg(m_rfc2217_port)
                               .arg(m_raw_port)
                               .arg(connector)
                           + tls_connections(connector);
    QFile file(m_dir.filePath(QStringLiteral("ser2net.yaml")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(config.toUtf8()) < 0) {
        *why = QStringLiteral("cannot write %1").arg(file.fileName());
        return false;
    }
    // Flushes the text to disk before the child reads it.
    file.close();
    QString program = QStandardPaths::findExecutable(QStringLiteral("ser2net"));
    if (program.isEmpty())
        program = QStringLiteral("/usr/sbin/ser2net");
    // The flags keep ser2net from detaching, so m_process stays tied to the server itself and
    // stop() reaches it.
    m_process.start(program, {QStringLiteral("-n"), QStringLiteral("-d"), QStringLiteral("-P"),
                              m_dir.filePath(QStringLiteral("ser2net.pid")), QStringLiteral("-c"),
                              file.fileName()});
    if (!m_process.waitForStarted(10000)) {
        *why = QStringLiteral("ser2net did not start: ") + m_process.errorString();
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    const auto all_listening = [this] {
        if (!tcp_listening(m_rfc2217_port) || !tcp_listening(m_raw_port))
            return false;
        for (const tls_port& t : m_tls)
            if (!tcp_listening(t.port))
                return false;
        return true;
    };
    // A started process has not bound its ports yet, so success waits for the last of them, for
    // about 15 seconds at most.
    while (!all_listening()) {
        if (m_process.state() == QProcess::NotRunning || clock.elapsed() > 15000) {
            *why = QStringLiteral("ser2net is not listening: ") + QString::fromLocal8Bit(output());
            stop();
            return false;
        }
        QThread::msleep(10);
    }
    return true;
}

void ser2net_server::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    // Comes after the wait, so what the process printed while ending is kept in m_output as well.
    output();
}

// The caller owns both results. When the plug fails, *server is untouched; when the start fails,
// both stay set, so the server's output can still be read.
bool start_ser2net(const QString& device_name, std::unique_ptr<vport::device>* device,
                   std::unique_ptr<ser2net_server>* server, QString* why,
                   const std::function<void(ser2net_server&)>& add_accepters)
{
    *device = vport::plug(device_name, why);
    if (!*device)
        return false;
    *server = std::make_unique<ser2net_server>((*device)->path());
    if (add_accepters)
        add_accepters(**server);
    return (*server)->start(why);
}

// A null server is accepted, as when a test fails before making one.
void report_if_failed(ser2net_server* server)
{
    if (server && QTest::currentTestFailed())
        qWarning("ser2net said: %s", server->output().constData());
}

} // namespace zr_test
