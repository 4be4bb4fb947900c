// SPDX-License-Identifier: MIT
// Network ports over TLS through the public API: a real ser2net with its
// ssl layer on 127.0.0.1 whose device is a virtual port played by the
// test, certificates made by the test with openssl, and small TCP servers
// of the test for servers that misbehave.
#include "health_support.h"
#include "zr_host_recorders.h"
#include "zr_network_fixtures.h"
#include "zr_port_fixture.h"
#include "zr_ser2net.h"
#include "zr_test_pki.h"

#include <QFile>
#include <QtTest>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include <sys/stat.h>

using namespace zr_health;
using zr_test::every_byte_value;
using zr_test::data_log;
using zr_test::silent_server;

namespace {

constexpr int open_timeout_ms = 20000;
constexpr int wait_ms = 20000;            // generous: shared machines
constexpr int restore_timeout_ms = 30000; // over the 5 s reconnect period
constexpr int stall_timeout_ms = 15000;   // a server that never answers

} // namespace

// Each test takes a port name from accepter(), hands set_tls() its settings and only then opens
// the port, except where the order itself is tested. What the manager reports is read back from
// m_log, what it delivers from m_sink, and m_device plays the serial side behind ser2net.
class test_tls_ports : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void set_tls_checks_data();
    void set_tls_checks();
    void exposed_key_warns_once();
    void files_read_once_at_set_tls();
    void data_both_ways_data();
    void data_both_ways();
    void frames_both_ways();
    void receive_limit_holds_the_server_back();
    void open_refused_data();
    void open_refused();
    void server_restarted();
    void settings_kept_across_reopen();
    void close_during_handshake();

private:
    zr_tls_settings trusted(bool with_client = false) const;
    QString accepter(const QString& which) const;
    // Being void, it can use QVERIFY2, which returns only from the helper itself. Callers
    // therefore wrap the call in CHECKED.
    void open_port(const QString& name, int raw_mode);

    zr_test::test_pki m_pki;
    // Written once by initTestCase() and then given to the one accepter that asks for a client
    // certificate.
    QString m_auth_dir;
    zr_serial_manager* m_manager = nullptr;
    std::unique_ptr<event_log> m_log;
    std::unique_ptr<data_log> m_sink;
    std::unique_ptr<vport::device> m_device;
    std::unique_ptr<zr_test::ser2net_server> m_server;
    QMap<QString, QString> m_names; // accepter -> port name
    // Grows with each init(). Qt Test runs init() before every data row too, so the rows of one
    // function get different device names.
    int m_serial = 0;
};

// One set of certificates for the whole run.
void test_tls_ports::initTestCase()
{
    OPENSSL_REQUIRE();
    QString why;
    const QStringList loopback = {QStringLiteral("DNS:localhost"), QStringLiteral("IP:127.0.0.1")};
    QVERIFY2(m_pki.make_authority(QStringLiteral("zr-ca"), &why), qPrintable(why));
    // A second authority that trusted() never names. It stands for the wrong trust on the client's
    // side and, through "stranger", for the wrong issuer on the server's side.
    QVERIFY2(m_pki.make_authority(QStringLiteral("other-ca"), &why), qPrintable(why));
    QVERIFY2(m_pki.issue(QStringLiteral("server"), QStringLiteral("zr-ca"), QStringLiteral("localhost"), loopback, &why),
             qPrintable(why));
    // Same authority and same names as "server". Only the validity window differs, and it lies
    // wholly in the past, so a refusal can come from nothing else.
    QVERIFY2(m_pki.issue(QStringLiteral("expired"), QStringLiteral("zr-ca"), QStringLiteral("localhost"), loopback,
                         &why, QStringLiteral("20200101000000Z"), QStringLiteral("20200201000000Z")),
             qPrintable(why));
    // The mirror case: the window has not begun yet. The row that uses it relies on the machine's
    // clock standing before that start.
    QVERIFY2(m_pki.issue(QStringLiteral("future"), QStringLiteral("zr-ca"), QStringLiteral("localhost"), loopback,
                         &why, QStringLiteral("20900101000000Z"), QStringLiteral("20900201000000Z")),
             qPrintable(why));
    QVERIFY2(m_pki.issue(QStringLiteral("client"), QStringLiteral("zr-ca"), QStringLiteral("zr-client"), {}, &why),
             qPrintable(why));
    // Issued for the same "zr-client" name as the real client certificate but by the other
    // authority, so the server must tell them apart by issuer, not by name.
    QVERIFY2(m_pki.issue(QStringLiteral("stranger"), QStringLiteral("other-ca"), QStringLiteral("zr-client"), {}, &why),
             qPrintable(why));
    QVERIFY2(m_pki.make_auth_dir(QStringLiteral("zr-ca"), QStringLiteral("zr-client"), &m_auth_dir, &why),
             qPrintable(why));
    // Keys readable by others would make set_tls() report an error, and set_tls_checks() demands
    // an empty log. The exposed case makes its own copy with wider permissions.
    for (const char* name : {"server", "expired", "future", "client", "stranger", "zr-ca", "other-ca"})
        QFile::setPermissions(m_pki.key(QLatin1String(name)), QFile::ReadOwner | QFile::WriteOwner);
    // Files that are no certificates to read: a FIFO nobody writes, a link
    // to a device that never ends, a regular file past the bound (sparse).
    QCOMPARE(::mkfifo(QFile::encodeName(m_pki.path(QStringLiteral("fifo.pem"))).constData(), 0600), 0);
    QVERIFY(QFile::link(QStringLiteral("/dev/zero"), m_pki.path(QStringLiteral("zero.pem"))));
    QFile huge(m_pki.path(QStringLiteral("huge.pem")));
    QVERIFY(huge.open(QIODevice::WriteOnly) && huge.resize(5 * 1024 * 1024));
}

// Every function gets a fresh manager, device and server.
void test_tls_ports::init()
{
    VPORT_REQUIRE();
    SER2NET_REQUIRE();
    m_manager = zr_singleton<zr_serial_manager>::instance();
    // The log and the sink are built around the manager, so it has to exist first, and both are in
    // place before a test can open a port and cause events.
    m_log = std::make_unique<event_log>(m_manager);
    m_sink = std::make_unique<data_log>(m_manager);
    // Handed to start_ser2net(), which supplies the server to add to. What add_tls_accepter()
    // returns for each is kept in m_names under the short name the tests use.
    const auto add_accepters = [this](zr_test::ser2net_server& server) {
        const auto add = [&](const char* which, const char* cert, bool rfc2217, bool client_auth) {
            zr_test::tls_accepter a;
            // One short name picks both the certificate and its key, so an accepter here always
            // presents a matching pair.
            a.cert_file = m_pki.cert(QLatin1String(cert));
            a.key_file = m_pki.key(QLatin1String(cert));
            a.rfc2217 = rfc2217;
            if (client_auth)
                a.auth_dir = m_auth_dir;
            m_names[QLatin1String(which)] = server.add_tls_accepter(a);
        };
        // The short name need not be the certificate's name: "tcps" and "clientauth" both present
        // "server". They differ in protocol and in whether the client must identify itself.
        add("rfc2217s", "server", true, false);
        add("tcps", "server", false, false);
        add("expired", "expired", true, false);
        add("future", "future", true, false);
        add("clientauth", "server", true, true);
    };
    QString why;
    QVERIFY2(zr_test::start_ser2net(QStringLiteral("ttyTLS%1").arg(m_serial++), &m_device, &m_server, &why,
                                    add_accepters),
             qPrintable(why));
}

void test_tls_ports::cleanup()
{
    // Comes first because it needs the server object, which is released further down.
    zr_test::report_if_failed(m_server.get());
    // The log and the sink go while the manager they were made with still exists. The manager goes
    // before the server and the device, so its ports are closed down before the other end
    // disappears.
    m_log.reset();
    m_sink.reset();
    zr_singleton<zr_serial_manager>::uninstance();
    m_manager = nullptr;
    m_server.reset();
    m_device.reset();
    // The names belong to the server just released. Clearing them keeps a later lookup from
    // finding an accepter that is gone.
    m_names.clear();
}

// The settings that should work against this test's server. The certificate and the key are filled
// in together because set_tls() refuses either one without the other. peer_name stays empty.
zr_tls_settings test_tls_ports::trusted(bool with_client) const
{
    zr_tls_settings s;
    s.ca_file = m_pki.cert(QStringLiteral("zr-ca"));
    if (with_client) {
        s.certificate_file = m_pki.cert(QStringLiteral("client"));
        s.private_key_file = m_pki.key(QStringLiteral("client"));
    }
    return s;
}

// A TLS accepter of the ser2net, or "plain": its RFC 2217 port under a TLS name.
QString test_tls_ports::accepter(const QString& which) const
{
    // Only the scheme is swapped, so a TLS client reaches the port where ser2net speaks plain RFC
    // 2217.
    if (which == QLatin1String("plain"))
        return m_server->rfc2217_name().replace(QStringLiteral("rfc2217://"), QStringLiteral("rfc2217s://"));
    // An unknown short name gives an empty string. open_refused() relies on that for "silent",
    // whose name it fills in itself.
    return m_names.value(which);
}

// Opens with the settings already given to set_tls() and waits for success. It demands exactly one
// "state 0" for the name, so it fits only the first successful open of a name within a test.
// raw_mode is 1 in the tests that compare bytes and 0 in the one that compares frames.
void test_tls_ports::open_port(const QString& name, int raw_mode)
{
    tagSerialParam param = zr_test::make_param(name, raw_mode);
    param.baud_rate = 115200;
    QString why;
    QVERIFY2(zr_test::open_port(m_manager, param, &why, nullptr, open_timeout_ms), qPrintable(why));
    QVERIFY2(m_log->count(name, "state 0") == 1,
             qPrintable(m_log->trace(name).join(", ") + " " + m_log->reasons(name, "error").join("; ")));
}

void test_tls_ports::set_tls_checks_data()
{
    // The name, which files the settings name, and what set_tls answers.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("ca");
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("taken");
    // Nothing has to listen on this port: these rows only ask set_tls() for its verdict and never
    // open the name.
    const QString tls = QStringLiteral("rfc2217s://127.0.0.1:7000");
    QTest::newRow("authority only") << tls << "zr-ca.pem" << "" << "" << true;
    // No file at all is valid too: the server is then checked against the system's authorities.
    QTest::newRow("system authorities") << "tcps://localhost:7000" << "" << "" << "" << true;
    QTest::newRow("client certificate") << tls << "zr-ca.pem" << "client.pem" << "client.key" << true;
    QTest::newRow("IPv6 host") << "tcps://[::1]:7000" << "zr-ca.pem" << "" << "" << true;
    // From here to the malformed name the authority file is a good one, so the refusal can only be
    // due to the name.
    QTest::newRow("plain rfc2217 name") << "rfc2217://127.0.0.1:7000" << "zr-ca.pem" << "" << "" << false;
    QTest::newRow("plain tcp name") << "tcp://127.0.0.1:7000" << "zr-ca.pem" << "" << "" << false;
    QTest::newRow("loop name") << "loop://a" << "zr-ca.pem" << "" << "" << false;
    QTest::newRow("system port name") << "ttyS0" << "zr-ca.pem" << "" << "" << false;
    QTest::newRow("malformed TLS name") << "rfc2217s://127.0.0.1:0" << "zr-ca.pem" << "" << "" << false;
    QTest::newRow("missing authority file") << tls << "missing.pem" << "" << "" << false;
    QTest::newRow("authority file a folder") << tls << "auth-zr-ca" << "" << "" << false;
    QTest::newRow("authority file not PEM") << tls << "zr-ca.db/ca.cnf" << "" << "" << false;
    // None of these may hang set_tls() or read without end.
    QTest::newRow("authority file a FIFO") << tls << "fifo.pem" << "" << "" << false;
    QTest::newRow("authority file a link to /dev/zero") << tls << "zero.pem" << "" << "" << false;
    QTest::newRow("authority file of 5 MiB") << tls << "huge.pem" << "" << "" << false;
    // The certificate and the key are separate reads, so the guard against endless or blocking
    // files has to hold for them as well as for the authority.
    QTest::newRow("certificate file a FIFO") << tls << "zr-ca.pem" << "fifo.pem" << "client.key" << false;
    QTest::newRow("key file a FIFO") << tls << "zr-ca.pem" << "client.pem" << "fifo.pem" << false;
    QTest::newRow("key file a link to /dev/zero") << tls << "zr-ca.pem" << "client.pem" << "zero.pem" << false;
    // Half a pair is refused, whichever half is missing.
    QTest::newRow("certificate without key") << tls << "zr-ca.pem" << "client.pem" << "" << false;
    QTest::newRow("key without certificate") << tls << "zr-ca.pem" << "" << "client.key" << false;
    QTest::newRow("missing key file") << tls << "zr-ca.pem" << "client.pem" << "missing.key" << false;
    // Here and in the next row the file is readable PEM but holds the wrong kind of object, so
    // finding PEM is not enough.
    QTest::newRow("key file holds a certificate") << tls << "zr-ca.pem" << "client.pem" << "client.pem" << false;
    QTest::newRow("certificate file holds a key") << tls << "zr-ca.pem" << "client.key" << "client.key" << false;
}

// Taken only for a TLS name whose files can be read as PEM; nothing is
// reported either way for a key only its owner reads.
void test_tls_ports::set_tls_checks()
{
    QFETCH(QString, name);
    QFETCH(QString, ca);
    QFETCH(QString, cert);
    QFETCH(QString, key);
    QFETCH(bool, taken);
    zr_tls_settings s;
    // An empty column must stay an empty setting, meaning "not given". Passed through path() it
    // would turn into a file name to be read.
    s.ca_file = ca.isEmpty() ? QString() : m_pki.path(ca);
    s.certificate_file = cert.isEmpty() ? QString() : m_pki.path(cert);
    s.private_key_file = key.isEmpty() ? QString() : m_pki.path(key);
    QCOMPARE(m_manager->set_tls(name, s), taken);
    // A refusal is told by the return value alone: neither a state nor an error is logged.
    QVERIFY(m_log->trace(name).isEmpty());
}

// Accepted, with one port_error naming the file; connections go on without
// another.
void test_tls_ports::exposed_key_warns_once()
{
    const QString exposed = m_pki.path(QStringLiteral("exposed.key"));
    // QFile::copy() does not overwrite, so a copy left from before would make the next step fail.
    QFile::remove(exposed);
    QVERIFY(QFile::copy(m_pki.key(QStringLiteral("client")), exposed));
    QVERIFY(QFile::setPermissions(exposed, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    zr_tls_settings s = trusted(true);
    s.private_key_file = exposed;
    const QString name = accepter(QStringLiteral("clientauth"));
    QVERIFY(m_manager->set_tls(name, s));
    // Compared without waiting, so the report has to be in the log by the time set_tls() returns.
    QCOMPARE(m_log->trace(name), QStringList{"error"});
    QVERIFY2(m_log->reasons(name, "error").first().contains(exposed), qPrintable(m_log->reasons(name, "error").first()));
    CHECKED(open_port(name, 1));
    // The accepter asks for the client certificate, so this connection really uses the exposed
    // key, and still the log gains only the open.
    QCOMPARE(m_log->trace(name), (QStringList{"error", "state 0"}));
}

// The files are read once, by set_tls(): a connection reads none, so a file
// swapped for a FIFO afterwards cannot block the channel's thread, which
// other ports share.
void test_tls_ports::files_read_once_at_set_tls()
{
    // This accepter needs all three files in play: the authority to check the server, and the
    // certificate and key to answer it.
    const QString name = accepter(QStringLiteral("clientauth"));
    zr_tls_settings s;
    const QStringList originals = {m_pki.cert(QStringLiteral("zr-ca")), m_pki.cert(QStringLiteral("client")),
                                   m_pki.key(QStringLiteral("client"))};
    QStringList copies;
    for (const QString& original : originals) {
        const QString copy = original + QStringLiteral(".swapped");
        QFile::remove(copy);
        QVERIFY(QFile::copy(original, copy));
        // Owner-only permissions keep the copied key from being reported as exposed.
        QVERIFY(QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner));
        copies << copy;
    }
    s.ca_file = copies[0];
    s.certificate_file = copies[1];
    s.private_key_file = copies[2];
    QVERIFY(m_manager->set_tls(name, s));
    // Opening a FIFO for reading blocks until somebody writes to it, and nobody does here. If the
    // connection went back to any of the three paths, the opens below would time out.
    for (const QString& copy : qAsConst(copies)) {
        QVERIFY(QFile::remove(copy));
        QCOMPARE(::mkfifo(QFile::encodeName(copy).constData(), 0600), 0);
    }
    // A neighbour on the same thread answers while the TLS port opens.
    const QString neighbour = QStringLiteral("loop://tls-neighbour");
    CHECKED(open_port(neighbour, 1));
    CHECKED(open_port(name, 1));
    QVERIFY(m_manager->on_data_send(neighbour, block(QByteArray("ping"))));
    // The sink collects data from the manager as a whole, so equality also shows that the TLS port
    // delivered nothing of its own.
    QTRY_COMPARE_WITH_TIMEOUT(m_sink->bytes(), QByteArray("ping"), wait_ms);
    for (const QString& copy : qAsConst(copies))
        QFile::remove(copy);
}

void test_tls_ports::data_both_ways_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<bool>("with_client");
    QTest::addColumn<QString>("peer_name");
    QTest::addColumn<bool>("set_after_open");
    QTest::newRow("rfc2217s") << "rfc2217s" << false << "" << false;
    QTest::newRow("tcps") << "tcps" << false << "" << false;
    // "localhost" is among the names in the server's certificate, so the given peer name is
    // accepted although the port name holds an address.
    QTest::newRow("rfc2217s peer name given") << "rfc2217s" << false << "localhost" << false;
    QTest::newRow("rfc2217s client certificate") << "clientauth" << true << "" << false;
    QTest::newRow("tcps set after open") << "tcps" << false << "" << true;
}

// All 256 byte values both ways, byte-exact; statistics count payload
// bytes, not TLS records.
void test_tls_ports::data_both_ways()
{
    QFETCH(QString, which);
    QFETCH(bool, with_client);
    QFETCH(QString, peer_name);
    QFETCH(bool, set_after_open);
    const QString name = accepter(which);
    zr_tls_settings s = trusted(with_client);
    s.peer_name = peer_name;
    if (set_after_open) {
        // Untrusted at first (the system's authorities), trusted from the
        // next connection on.
        QVERIFY(m_manager->set_tls(name, zr_tls_settings()));
        // The first attempt is meant to fail. Without automatic reconnection there would be no
        // second connection to pick up the new settings, as the test calls open() only once.
        m_manager->set_auto_reconnect(name, true);
        tagSerialParam param = zr_test::make_param(name);
        QCOMPARE(m_manager->open(param), 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_log->trace(name, {"state"}), QStringList{"state 2"}, open_timeout_ms);
        QVERIFY(m_manager->set_tls(name, s));
        // The success is reported as "restored" even though the port had never been open before.
        QTRY_COMPARE_WITH_TIMEOUT(m_log->count(name, "restored"), 1, restore_timeout_ms);
    } else {
        QVERIFY(m_manager->set_tls(name, s));
        CHECKED(open_port(name, 1));
    }
    const QByteArray bytes = every_byte_value(16);

    // Reads in the background from before the first send, so the device's side is drained while
    // the blocks go out.
    zr_test::background_reader reader(*m_device, bytes.size());
    // Blocks start at offsets 0, 97, 194 and so on, out of step with the 256 byte values. mid()
    // cuts the last block to what is left.
    for (int at = 0; at < bytes.size(); at += 97)
        QVERIFY(m_manager->on_data_send(name, block(bytes.mid(at, 97))));
    QTRY_COMPARE_WITH_TIMEOUT(reader.size(), qsizetype(bytes.size()), wait_ms);
    QCOMPARE(reader.bytes(), bytes);

    QVERIFY(m_device->write(bytes));
    QTRY_COMPARE_WITH_TIMEOUT(m_sink->bytes().size(), bytes.size(), wait_ms);
    QCOMPARE(m_sink->bytes(), bytes);
    // The device may hold the last bytes before the counter shows them, so this one is waited for.
    // The other counters are read after it.
    QTRY_COMPARE_WITH_TIMEOUT(m_manager->stats(name).bytes_sent, quint64(bytes.size()), wait_ms);
    const zr_port_stats stats = m_manager->stats(name);
    QCOMPARE(stats.bytes_received, quint64(bytes.size()));
    QCOMPARE(stats.bytes_queued, quint64(0));
    QCOMPARE(m_log->count(name, "lost"), 0);
}

// Frames whose bodies hold 0xFF, both ways over rfc2217s.
void test_tls_ports::frames_both_ways()
{
    const QString name = accepter(QStringLiteral("rfc2217s"));
    QVERIFY(m_manager->set_tls(name, trusted()));
    CHECKED(open_port(name, 0));
    // 0xFF is the telnet command byte, which RFC 2217 connections must double inside data. The
    // words place it in the high half, the low half, both halves and back to back across words.
    const quint16 words[8] = {0xFFFF, 0xFF00, 0x00FF, 0xFFFF, 0x1234, 0xFFFF, 0xFEFF, 0xFFFE};
    constexpr int count = 32;
    QByteArray line;
    // The user byte runs from 0xF0 to 0xFF and starts over: frame 15 carries 0xFF and frame 16
    // carries 0xF0 again. The 32 frames thus put 0xFF outside the body twice.
    for (int i = 0; i < count; ++i)
        line += zr_test::frame_line(quint8(0xF0 + i % 16), words);

    zr_test::background_reader reader(*m_device, line.size());
    for (int i = 0; i < count; ++i) {
        auto record = QSharedPointer<ZrSerialFrame>::create();
        // Zeroes the whole record first, so fields the test does not set have a known value.
        std::memset(record.data(), 0, sizeof(ZrSerialFrame));
        record->user_byte = quint8(0xF0 + i % 16);
        std::memcpy(record->data, words, sizeof words);
        QVERIFY(m_manager->on_data_send(name, record));
    }
    QTRY_COMPARE_WITH_TIMEOUT(reader.size(), qsizetype(line.size()), wait_ms);
    // Compared as hex text so that a failure prints readable bytes.
    QCOMPARE(reader.bytes().toHex(' '), line.toHex(' '));

    QVERIFY(m_device->write(line));
    QTRY_COMPARE_WITH_TIMEOUT(m_sink->frames().size(), count, wait_ms);
    for (int i = 0; i < count; ++i) {
        QCOMPARE(m_sink->frames().at(i).user_byte, quint8(0xF0 + i % 16));
        QVERIFY(std::memcmp(m_sink->frames().at(i).data, words, sizeof words) == 0);
    }
    QCOMPARE(m_manager->stats(name).frames_bad_checksum, quint64(0));
}

// The host's thread sleeps while the device floods: reading stops at the
// receive limit, with TLS records half read, and once the host is back
// every byte arrives, in order, the last ones included.
void test_tls_ports::receive_limit_holds_the_server_back()
{
    const QString name = accepter(QStringLiteral("tcps"));
    const qint64 limit = 64 * 1024;
    QVERIFY(m_manager->set_tls(name, trusted()));
    QVERIFY(m_manager->set_receive_limit(name, limit));
    CHECKED(open_port(name, 1));
    // 16 MiB is 256 times the receive limit, and the 4 MiB of a sanitized build still 64 times, so
    // the flood cannot fit within the limit.
    QByteArray flood(zr_test::sanitized ? 4 << 20 : 16 << 20, Qt::Uninitialized);
    // Mixing in the higher bits of i keeps the pattern from repeating every 256 bytes: i = 0 gives
    // 0x11, but i = 256 gives 0xAE. A lost or swapped stretch therefore shows up in the
    // comparison.
    for (int i = 0; i < flood.size(); ++i)
        flood[i] = char(quint8((i ^ (i >> 8) ^ (i >> 16)) * 0x9D + 0x11));
    // The write stalls once the pressure reaches the device. On this thread it would never finish,
    // because this same thread has to take the data in.
    zr_test::background_writer writer(*m_device, flood);
    // A plain sleep, not QTest::qWait(), which would run the event loop and take the data in as it
    // came.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    QTRY_COMPARE_WITH_TIMEOUT(m_sink->bytes().size(), flood.size(), 120000);
    QVERIFY(m_sink->bytes() == flood);
    // The device's write gets through as well, so the stall was lifted and not merely outlasted by
    // the reader.
    QTRY_VERIFY_WITH_TIMEOUT(writer.finished(), wait_ms);
    QCOMPARE(m_log->count(name, "lost"), 0);
}

void test_tls_ports::open_refused_data()
{
    // The server, the trust given, and a part of the reason.
    QTest::addColumn<QString>("which");
    // Unlike in set_tls_checks_data(), these are the short names of issued certificates, which the
    // test turns into paths with cert() and key().
    QTest::addColumn<QString>("ca");
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("peer_name");
    QTest::addColumn<QString>("reason_part");
    QTest::newRow("wrong authority") << "rfc2217s" << "other-ca" << "" << "" << "" << "issuer certificate";
    QTest::newRow("system authorities") << "tcps" << "" << "" << "" << "" << "issuer certificate";
    QTest::newRow("peer name mismatch") << "rfc2217s" << "zr-ca" << "" << "" << "elsewhere" << "host name";
    QTest::newRow("expired server certificate") << "expired" << "zr-ca" << "" << "" << "" << "expired";
    QTest::newRow("server certificate not yet valid") << "future" << "zr-ca" << "" << "" << "" << "not yet valid";
    // In this row and the next the server's certificate is fine and it is the server that turns
    // the client away. The reason must still reach the host.
    QTest::newRow("no client certificate") << "clientauth" << "zr-ca" << "" << "" << "" << "client certificate";
    QTest::newRow("client certificate of another authority")
        << "clientauth" << "zr-ca" << "stranger" << "stranger" << "" << "client certificate";
    // Each file is valid by itself, so set_tls() takes the pair. The mismatch only comes out when
    // a connection is tried.
    QTest::newRow("key not matching the certificate") << "clientauth" << "zr-ca" << "client" << "stranger" << ""
                                                      << "key values mismatch";
    QTest::newRow("plain telnet server") << "plain" << "zr-ca" << "" << "" << "" << "TLS";
    QTest::newRow("stalls mid-handshake") << "silent" << "zr-ca" << "" << "" << "" << "no TLS handshake";
}

// SerialOpenFailed, then port_error with the reason, within the open
// timeout; nothing the device says is delivered.
void test_tls_ports::open_refused()
{
    QFETCH(QString, which);
    QFETCH(QString, ca);
    QFETCH(QString, cert);
    QFETCH(QString, key);
    QFETCH(QString, peer_name);
    QFETCH(QString, reason_part);
    // Declared at this level so the server keeps listening until the test ends. It stays null for
    // the other rows, which also selects the waiting time below.
    std::unique_ptr<silent_server> silent;
    QString name = accepter(which);
    if (which == QLatin1String("silent")) {
        silent = std::make_unique<silent_server>();
        name = QStringLiteral("tcps://127.0.0.1:%1").arg(silent->port());
    }
    zr_tls_settings s;
    s.ca_file = ca.isEmpty() ? QString() : m_pki.cert(ca);
    s.certificate_file = cert.isEmpty() ? QString() : m_pki.cert(cert);
    s.private_key_file = key.isEmpty() ? QString() : m_pki.key(key);
    s.peer_name = peer_name;
    QVERIFY(m_manager->set_tls(name, s));
    tagSerialParam param = zr_test::make_param(name);
    // Zero only means the attempt has begun. The refusal arrives later as an event.
    QCOMPARE(m_manager->open(param), 0);
    // The device talks all along: none of it may arrive.
    QTimer chatter;
    // The timer fires on this thread, so the device talks only while the waits below run the event
    // loop.
    connect(&chatter, &QTimer::timeout, this, [this] { m_device->write(QByteArray("device data\n")); });
    chatter.start(50);
    // Waits for the error, not the state, because the error comes second. Once it is there, both
    // can be compared in order.
    QTRY_VERIFY_WITH_TIMEOUT(!m_log->reasons(name, "error").isEmpty(), silent ? stall_timeout_ms : wait_ms);
    QCOMPARE(m_log->trace(name, {"state", "error"}), (QStringList{"state 2", "error"}));
    const QString reason = m_log->reasons(name, "error").first();
    qInfo("reason: %s", qPrintable(reason));
    QVERIFY2(!reason.isEmpty() && reason.contains(reason_part, Qt::CaseInsensitive), qPrintable(reason));
    QVERIFY(!m_manager->stats(name).open);

    QTest::qWait(1000); // nothing trails the failure
    chatter.stop();
    QCOMPARE(m_log->trace(name, {"state", "error", "lost", "restored"}), (QStringList{"state 2", "error"}));
    QVERIFY(m_sink->bytes().isEmpty());
    QCOMPARE(m_manager->stats(name).bytes_received, quint64(0));
}

// Lost when ser2net goes, restored over a new handshake when it is back,
// and data flows again.
void test_tls_ports::server_restarted()
{
    // With this accepter the restored connection has to present the client certificate again, not
    // just trust the server again.
    const QString name = accepter(QStringLiteral("clientauth"));
    QVERIFY(m_manager->set_tls(name, trusted(true)));
    m_manager->set_auto_reconnect(name, true);
    CHECKED(open_port(name, 1));
    m_server->stop();
    // The loss has to be seen before the server is started again, so that the later "restored"
    // answers this one loss.
    QTRY_COMPARE_WITH_TIMEOUT(m_log->count(name, "lost"), 1, wait_ms);
    QString why;
    QVERIFY2(m_server->start(&why), qPrintable(why));
    QTRY_COMPARE_WITH_TIMEOUT(m_log->count(name, "restored"), 1, restore_timeout_ms);

    const QByteArray bytes = every_byte_value(4);
    zr_test::background_reader reader(*m_device, bytes.size());
    QVERIFY(m_manager->on_data_send(name, block(bytes)));
    QTRY_COMPARE_WITH_TIMEOUT(reader.size(), qsizetype(bytes.size()), wait_ms);
    QCOMPARE(reader.bytes(), bytes);
    QVERIFY(m_device->write(bytes));
    QTRY_COMPARE_WITH_TIMEOUT(m_sink->bytes(), bytes, wait_ms);
    QCOMPARE(m_manager->stats(name).reopens, quint32(1));
}

// Settings set before open() stay with the name when it is closed and
// opened again.
void test_tls_ports::settings_kept_across_reopen()
{
    const QString name = accepter(QStringLiteral("rfc2217s"));
    QVERIFY(m_manager->set_tls(name, trusted()));
    CHECKED(open_port(name, 1));
    QCOMPARE(m_manager->close(name), 0);
    QTest::qWait(200); // ser2net lets go of the device
    // Opened by hand: open_port() insists on a single "state 0" for the name, and this is the
    // second. set_tls() is not called again, so success depends on the kept settings.
    tagSerialParam param = zr_test::make_param(name);
    QCOMPARE(m_manager->open(param), 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_log->count(name, "state 0"), 2, open_timeout_ms);
    QVERIFY(m_log->reasons(name, "error").isEmpty());
}

// Closed while the handshake waits on the server: SerialClosed and nothing
// after it.
void test_tls_ports::close_during_handshake()
{
    silent_server silent;
    const QString name = QStringLiteral("rfc2217s://127.0.0.1:%1").arg(silent.port());
    QVERIFY(m_manager->set_tls(name, trusted()));
    // With reconnection on, a retry left behind by close() would have something to do, and the
    // second connection would be counted by the server.
    m_manager->set_auto_reconnect(name, true);
    tagSerialParam param = zr_test::make_param(name);
    QCOMPARE(m_manager->open(param), 0);
    // The TCP connection stands, so from here on the open can only be waiting for the handshake.
    QTRY_COMPARE_WITH_TIMEOUT(silent.accepted, 1, wait_ms);
    QTest::qWait(100); // the client hello is out
    QCOMPARE(m_manager->close(name), 0);
    QTest::qWait(7000); // past the open timeout and a reconnect period
    // The trace is taken without a filter: no failed open, no error and no loss may appear beside
    // the close.
    QCOMPARE(m_log->trace(name), QStringList{"state 3"});
    QCOMPARE(silent.accepted, 1);
}

VPORT_TEST_MAIN(test_tls_ports)
#include "test_tls_ports.moc"
