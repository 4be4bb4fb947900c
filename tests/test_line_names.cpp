// SPDX-License-Identifier: MIT
// The names ports are opened by: which kind of line each selects, and why
// a malformed one is refused.
#include "zr_line_names.h"

#include <QtTest>

// Checks two parsers of port names against tables of names. The good and bad rows go through
// parse_remote_name, which writes kind, host and port through pointers. The every_kind rows go
// through zr_parse_line_name, which returns one value that carries the kind even when the name is
// refused. Each _data method fills the rows for the test of the same name, which runs once per row
// and fetches the columns by their names. The metatype declaration lets a line kind be stored in
// such a column.
Q_DECLARE_METATYPE(zr_line_kind)

class test_line_names : public QObject
{
    Q_OBJECT
private slots:
    void good_names_data();
    void good_names();
    void bad_names_data();
    void bad_names();
    void every_kind_data();
    void every_kind();
};

// The rows cover both ends of the port range, 1 and 65535, and hosts given as IPv4, IPv6, dotted
// names and a single label. Brackets only mark where an IPv6 address ends, so [::1] must come back
// as ::1.
void test_line_names::good_names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<zr_line_kind>("expected_kind");
    QTest::addColumn<QString>("expected_host");
    QTest::addColumn<int>("expected_port");
    QTest::newRow("rfc2217 name") << "rfc2217://lab-pc.example.org:2000" << zr_line_kind::rfc2217
                                  << "lab-pc.example.org" << 2000;
    QTest::newRow("tcp ipv4") << "tcp://192.168.1.20:4001" << zr_line_kind::tcp << "192.168.1.20" << 4001;
    QTest::newRow("socket alias") << "socket://localhost:1" << zr_line_kind::tcp << "localhost" << 1;
    QTest::newRow("ipv6") << "rfc2217://[::1]:65535" << zr_line_kind::rfc2217 << "::1" << 65535;
    QTest::newRow("ipv6 long") << "tcp://[2001:db8::7:1]:23" << zr_line_kind::tcp << "2001:db8::7:1" << 23;
    QTest::newRow("single label") << "tcp://rack7:7000" << zr_line_kind::tcp << "rack7" << 7000;
}

void test_line_names::good_names()
{
    QFETCH(QString, name);
    QFETCH(zr_line_kind, expected_kind);
    QFETCH(QString, expected_host);
    QFETCH(int, expected_port);
    zr_line_kind k = zr_line_kind::tcp;
    QString host;
    quint16 port = 0;
    QString why;
    // On failure the parser's own reason becomes the test's message.
    QVERIFY2(parse_remote_name(name, &k, &host, &port, &why), qPrintable(why));
    QVERIFY(looks_remote(name));
    QCOMPARE(k, expected_kind);
    QCOMPARE(host, expected_host);
    QCOMPARE(int(port), expected_port);
}

void test_line_names::bad_names_data()
{
    QTest::addColumn<QString>("name");
    // A piece of the expected reason, matched with regard to case: PORT and port are different
    // expectations.
    QTest::addColumn<QString>("reason_part");
    QTest::newRow("local name") << "ttyUSB0" << "scheme";
    QTest::newRow("unknown scheme") << "telnet://host:23" << "unknown scheme";
    QTest::newRow("upper-case scheme") << "TCP://host:23" << "unknown scheme";
    QTest::newRow("empty") << "" << "scheme";
    QTest::newRow("no host") << "tcp://:2000" << "no host";
    QTest::newRow("no port") << "tcp://host" << "PORT";
    QTest::newRow("empty port") << "tcp://host:" << "port";
    QTest::newRow("port 0") << "tcp://host:0" << "1-65535";
    // One more than a quint16 holds; cut to 16 bits it would become 0.
    QTest::newRow("port too big") << "tcp://host:65536" << "1-65535";
    // This is 2^32 + 1, which would wrap to port 1 in 32-bit arithmetic and pass a range check
    // made afterwards.
    QTest::newRow("port far too big") << "tcp://host:4294967297" << "1-65535";
    // Refused for its spelling: 2000 itself is in range, yet the range reason is the one expected.
    QTest::newRow("leading zero") << "tcp://host:02000" << "1-65535";
    QTest::newRow("signed port") << "tcp://host:+80" << "port number";
    // A remote name ends with its port, so a path, options or a trailing space count as part of
    // the port text and spoil the number.
    QTest::newRow("path") << "rfc2217://host:2000/x" << "port number";
    QTest::newRow("options") << "rfc2217://host:2000?logging=debug" << "port number";
    QTest::newRow("user") << "tcp://me@host:2000" << "host";
    QTest::newRow("space") << "tcp://ho st:2000" << "host";
    QTest::newRow("trailing space") << "tcp://host:2000 " << "port number";
    QTest::newRow("bad ipv4") << "tcp://256.1.1.1:2000" << "host";
    QTest::newRow("short ipv4") << "tcp://10.1.1:2000" << "host";
    // Without brackets the colons of the address cannot be told from the one before the port.
    QTest::newRow("bare ipv6") << "tcp://::1:2000" << "host";
    QTest::newRow("ipv4 in brackets") << "tcp://[127.0.0.1]:2000" << "IPv6";
    QTest::newRow("unclosed bracket") << "tcp://[::1:2000" << "unclosed";
    QTest::newRow("no colon after bracket") << "tcp://[::1]2000" << "PORT";
    QTest::newRow("empty label") << "tcp://a..b:2000" << "host";
    QTest::newRow("hyphen label") << "tcp://-a.b:2000" << "host";
    QTest::newRow("shell text") << "tcp://a;rm:2000" << "host";
}

void test_line_names::bad_names()
{
    QFETCH(QString, name);
    QFETCH(QString, reason_part);
    zr_line_kind k = zr_line_kind::rfc2217;
    // Host and port start with values no row contains, so the comparisons below show that a
    // refused name leaves the caller's variables as they were.
    QString host = QStringLiteral("untouched");
    quint16 port = 7;
    QString why;
    QVERIFY(!parse_remote_name(name, &k, &host, &port, &why));
    QVERIFY2(why.contains(reason_part), qPrintable(why));
    QCOMPARE(host, QStringLiteral("untouched"));
    QCOMPARE(int(port), 7);
    // Callers may pass null for each output, the reason included; the answer must still be a
    // refusal.
    QVERIFY(!parse_remote_name(name, nullptr, nullptr, nullptr, nullptr));
}

// The one table: each name's kind, whether the system's list decides it,
// and for a malformed one the reason.
void test_line_names::every_kind_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<zr_line_kind>("expected_kind");
    // Filled only for a well-formed loop name; a refused one, such as a 65-character name, must
    // leave it empty.
    QTest::addColumn<QString>("loop_name");
    QTest::addColumn<QString>("reason_part"); // empty: well formed
    // The longest loop name accepted; the row with one more character is refused.
    const QString long_name(64, QLatin1Char('a'));
    QTest::newRow("local") << "ttyUSB0" << zr_line_kind::local << "" << "";
    // Colons alone make no scheme: without :// or the usb: prefix the name stays a local one.
    QTest::newRow("local with a colon") << "tty:1a86:7523" << zr_line_kind::local << "" << "";
    QTest::newRow("path") << "/dev/serial/by-id/usb-x-if00-port0" << zr_line_kind::path << "" << "";
    // The leading slash decides first, so the :// further on is not read as a scheme.
    QTest::newRow("path with ://") << "/dev/a://b" << zr_line_kind::path << "" << "";
    // Still a path, though refused: a malformed name keeps the kind its beginning selects.
    QTest::newRow("path with a nul") << QStringLiteral("/dev/ttyUSB0") + QChar(0) << zr_line_kind::path << "" << "NUL";
    QTest::newRow("usb") << "usb:1a86:7523" << zr_line_kind::usb << "" << "";
    QTest::newRow("usb, serial") << "usb:0403:6001:A10KX3" << zr_line_kind::usb << "" << "";
    QTest::newRow("usb, no product") << "usb:0403" << zr_line_kind::usb << "" << "expected usb:VID:PID";
    QTest::newRow("usb, empty serial") << "usb:0403:6001:" << zr_line_kind::usb << "" << "no serial number";
    // Refused for its length, not its value: 04030 in hex is 0x4030, which would fit in 16 bits.
    QTest::newRow("usb, five digits") << "usb:04030:6001" << zr_line_kind::usb << "" << "vendor id";
    QTest::newRow("usb, not hex") << "usb:0403:60g1" << zr_line_kind::usb << "" << "product id";
    QTest::newRow("usb, sign") << "usb:+403:6001" << zr_line_kind::usb << "" << "vendor id";
    QTest::newRow("usb, control character") << "usb:0403:6001:a\nb" << zr_line_kind::usb << "" << "control character";
    // Here :// outranks the usb: prefix, so the name is judged as one with a scheme. Unknown
    // schemes are reported with kind tcp.
    QTest::newRow("usb with ://") << "usb://0403:6001" << zr_line_kind::tcp << "" << "unknown scheme";
    QTest::newRow("loop") << "loop://bench" << zr_line_kind::loop << "bench" << "";
    // Loop names keep their case, while the scheme in front must be lower case, as the LOOP row
    // shows.
    QTest::newRow("loop, every allowed character") << "loop://aZ09._-" << zr_line_kind::loop << "aZ09._-" << "";
    QTest::newRow("loop, 64 characters") << "loop://" + long_name << zr_line_kind::loop << long_name << "";
    QTest::newRow("loop, empty") << "loop://" << zr_line_kind::loop << "" << "no name";
    QTest::newRow("loop, 65 characters") << "loop://" + long_name + "a" << zr_line_kind::loop << "" << "longer than 64";
    QTest::newRow("loop, slash") << "loop://a/b" << zr_line_kind::loop << "" << "not a loop name";
    QTest::newRow("loop, space") << "loop://a b" << zr_line_kind::loop << "" << "not a loop name";
    QTest::newRow("loop, colon") << "loop://a:1" << zr_line_kind::loop << "" << "not a loop name";
    QTest::newRow("loop, not ASCII") << QString::fromUtf8("loop://\xc3\xa9") << zr_line_kind::loop << "" << "not a loop name";
    QTest::newRow("upper-case loop") << "LOOP://a" << zr_line_kind::tcp << "" << "unknown scheme";
    QTest::newRow("rfc2217") << "rfc2217://127.0.0.1:2000" << zr_line_kind::rfc2217 << "" << "";
    QTest::newRow("tcp") << "tcp://127.0.0.1:2000" << zr_line_kind::tcp << "" << "";
    QTest::newRow("socket") << "socket://127.0.0.1:2000" << zr_line_kind::tcp << "" << "";
    QTest::newRow("tcp, no port") << "tcp://127.0.0.1" << zr_line_kind::tcp << "" << "PORT";
    QTest::newRow("unknown scheme") << "telnet://h:23" << zr_line_kind::tcp << "" << "unknown scheme";
    QTest::newRow("rfc2217s") << "rfc2217s://localhost:2000" << zr_line_kind::rfc2217 << "" << "";
    QTest::newRow("tcps") << "tcps://[::1]:2000" << zr_line_kind::tcp << "" << "";
    QTest::newRow("tcps, no port") << "tcps://127.0.0.1" << zr_line_kind::tcp << "" << "PORT";
    // Malformed after a known scheme: kind and the TLS flag must still be those of rfc2217s.
    QTest::newRow("rfc2217s, shell text") << "rfc2217s://a;rm:2000" << zr_line_kind::rfc2217 << "" << "host";
    QTest::newRow("upper-case tcps") << "TCPS://h:23" << zr_line_kind::tcp << "" << "unknown scheme";
    QTest::newRow("socket over TLS is not a scheme") << "sockets://h:23" << zr_line_kind::tcp << "" << "unknown scheme";
}

void test_line_names::every_kind()
{
    QFETCH(QString, name);
    QFETCH(zr_line_kind, expected_kind);
    QFETCH(QString, loop_name);
    QFETCH(QString, reason_part);
    const zr_line_name parsed = zr_parse_line_name(name);
    // The text is kept exactly as given, for refused names too, including the one with a NUL at
    // its end.
    QCOMPARE(parsed.text, name);
    QCOMPARE(parsed.kind, expected_kind);
    QCOMPARE(parsed.listed(), expected_kind == zr_line_kind::local);
    // An empty reason_part marks a well-formed row. Every string contains the empty one, so for
    // those rows this line decides and the next one checks nothing more.
    QCOMPARE(parsed.valid(), reason_part.isEmpty());
    QVERIFY2(parsed.refusal.contains(reason_part), qPrintable(parsed.refusal));
    QCOMPARE(parsed.loop_name, loop_name);
    // Over TLS exactly for the two TLS schemes, well formed or not.
    QCOMPARE(parsed.tls, name.startsWith(QLatin1String("rfc2217s://")) || name.startsWith(QLatin1String("tcps://")));
}

// Parsing needs no event loop, so no application object is created.
QTEST_APPLESS_MAIN(test_line_names)

#include "test_line_names.moc"
