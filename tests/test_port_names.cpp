// SPDX-License-Identifier: MIT
// Ports that keep their identity: names by path (links followed) and by
// USB id, names that wait for their port, line settings changed while the
// port is open. The rig describes its ports the way the system's device
// folders do, so the port list carries USB ids and serial numbers.
#include "vport_rig.h"
#include "zr_local_names.h"
#include "zr_ser2net.h"
#include "zr_serial_manager.h"
#include "zr_test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

#include <memory>

#include <termios.h>

namespace {

constexpr int timeout_ms = 20000; // about two reconnect periods, with room for a busy machine
// A stable name as udev makes them, in the rig's private /dev.
const QString by_id_link = QStringLiteral("/dev/serial/by-id/usb-vport_adapter_A1-if00-port0");

QSharedPointer<QByteArray> block(const QByteArray& bytes)
{
    return QSharedPointer<QByteArray>::create(bytes);
}

// Baud rate and stop bits as the device end sees them (a pseudo-terminal
// forces 8 bits without parity, so only these two show).
QString termios_of(int fd)
{
    termios tio;
    if (::tcgetattr(fd, &tio) != 0)
        return QStringLiteral("unknown");
    const speed_t speed = cfgetospeed(&tio);
    const QString baud = speed == B115200 ? QStringLiteral("115200")
                       : speed == B9600 ? QStringLiteral("9600")
                       : speed == B19200 ? QStringLiteral("19200")
                       : speed == B57600 ? QStringLiteral("57600")
                                         : QStringLiteral("other");
    return QStringLiteral("%1 %2").arg(baud).arg((tio.c_cflag & CSTOPB) ? 2 : 1);
}

// What the host sees of the ports, by name: state codes and events in
// order, errors, and data.
struct host_view
{
    explicit host_view(zr_serial_manager* manager)
        : log(manager)
        , data(manager)
    {
    }
    // "NAME state N", "NAME lost", "NAME restored", over every name.
    QStringList events() const { return log.trace_all({"state", "lost", "restored"}); }
    // "NAME: reason" of each port_error.
    QStringList errors() const
    {
        QStringList out;
        for (const zr_test::event_log::entry& e : log.entries()) {
            if (e.what == QLatin1String("error"))
                out << e.name + QStringLiteral(": ") + e.reason;
        }
        return out;
    }
    void clear()
    {
        log.clear();
        data.clear();
    }

    zr_test::event_log log;
    zr_test::data_log data;
};

QString state(const QString& name, SerialErrorType code)
{
    return QStringLiteral("%1 state %2").arg(name).arg(code);
}

} // namespace

class test_port_names : public QObject
{
    Q_OBJECT
public:
    enum follow_by { by_link, by_usb_id };
    enum wait_by { wait_plain, wait_link, wait_usb };
    Q_ENUM(follow_by)
    Q_ENUM(wait_by)

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void usb_resolution_data();
    void usb_resolution();
    void terminals_by_path_data();
    void terminals_by_path();
    void paths_that_are_not_ports_data();
    void paths_that_are_not_ports();
    void usb_names_data();
    void usb_names();
    void name_follows_the_device_data();
    void name_follows_the_device();
    void waiting_names_data();
    void waiting_names();
    void close_ends_the_wait();
    void settings_while_open();
    void settings_refused_or_rejected();
    void settings_through_ser2net();
    void network_retry_after_server_restart();

private:
    void open_name(const QString& name);
    // Bytes both ways between the host's name and a device end.
    void exchange(const QString& name, vport::device& dev, const QByteArray& tag);

    zr_serial_manager* m_manager = nullptr;
    std::unique_ptr<host_view> m_host;
};

void test_port_names::initTestCase()
{
    VPORT_REQUIRE();
    QString why;
    QVERIFY2(vport::describe_ports(&why), qPrintable(why));
}

void test_port_names::init()
{
    VPORT_REQUIRE();
    m_manager = zr_singleton<zr_serial_manager>::instance();
    m_host.reset(new host_view(m_manager));
}

void test_port_names::cleanup()
{
    m_host.reset();
    zr_singleton<zr_serial_manager>::uninstance();
    m_manager = nullptr;
    for (const QString& link : {by_id_link, QStringLiteral("/dev/ttyV0"), QStringLiteral("/dev/mydevice")})
        vport::remove_link(link);
}

void test_port_names::open_name(const QString& name)
{
    tagSerialParam param = zr_test::make_param(name);
    QCOMPARE(m_manager->open(param), 0);
    QTRY_VERIFY2_WITH_TIMEOUT(m_host->events().contains(state(name, SerialNoError)),
                              qPrintable(m_host->errors().join(QStringLiteral("; "))), timeout_ms);
}

void test_port_names::exchange(const QString& name, vport::device& dev, const QByteArray& tag)
{
    const QByteArray to_device = "to device " + tag;
    QVERIFY(m_manager->on_data_send(name, block(to_device)));
    QCOMPARE(dev.read_exact(to_device.size(), timeout_ms), to_device);
    const QByteArray to_host = "to host " + tag;
    m_host->data.clear();
    QVERIFY(dev.write(to_host));
    QTRY_COMPARE_WITH_TIMEOUT(m_host->data.bytes(name), to_host, timeout_ms);
}

// The matching rule alone, on a listing made up here: ids and serial
// number, and more than one match refused with the candidates named.
void test_port_names::usb_resolution_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("node");    // empty: no match
    QTest::addColumn<QString>("refusal"); // part of it; empty: none
    QTest::newRow("one adapter") << "usb:1a86:7523" << "/dev/ttyUSB2" << "";
    QTest::newRow("hex in either case, short") << "usb:1A86:7523" << "/dev/ttyUSB2" << "";
    QTest::newRow("serial picks one") << "usb:0403:6001:B2" << "/dev/ttyUSB1" << "";
    QTest::newRow("serial is case-sensitive") << "usb:0403:6001:b2" << "" << "";
    QTest::newRow("serial with a colon") << "usb:0403:6001:C:3" << "/dev/ttyACM0" << "";
    QTest::newRow("two without serial") << "usb:0403:6001" << ""
                                        << "3 ports have USB id 0403:6001: ttyACM0, ttyUSB0, ttyUSB1";
    QTest::newRow("same serial twice") << "usb:0403:6001:A1" << "" << "2 ports have USB id 0403:6001 serial number \"A1\"";
    QTest::newRow("no such ids") << "usb:0403:6010" << "" << "";
    QTest::newRow("ids of a port without ids") << "usb:0:0" << "" << "";
}

void test_port_names::usb_resolution()
{
    QFETCH(QString, name);
    QFETCH(QString, node);
    QFETCH(QString, refusal);
    const auto port = [](const char* n, bool ids, quint16 v, quint16 p, const char* serial) {
        zr_listed_port out;
        out.name = QString::fromLatin1(n);
        out.system_location = QStringLiteral("/dev/") + out.name;
        out.has_ids = ids;
        out.vendor_id = v;
        out.product_id = p;
        out.serial_number = QString::fromLatin1(serial);
        return out;
    };
    const QList<zr_listed_port> listing = {
        port("ttyS0", false, 0, 0, ""),           port("ttyUSB0", true, 0x0403, 0x6001, "A1"),
        port("ttyUSB1", true, 0x0403, 0x6001, "B2"), port("ttyUSB2", true, 0x1a86, 0x7523, ""),
        port("ttyACM0", true, 0x0403, 0x6001, "C:3"), port("ttyUSB3", true, 0x0403, 0x6001, "A1"),
    };
    QList<zr_listed_port> with_twin = listing;
    const zr_line_name parsed = zr_parse_line_name(name);
    QVERIFY2(parsed.valid(), qPrintable(parsed.refusal));
    // "same serial twice" needs both A1s; the others must not see the second.
    if (!QByteArray(QTest::currentDataTag()).startsWith("same serial"))
        with_twin.removeLast();
    const zr_local_node got = zr_resolve_local_name(parsed, with_twin);
    QCOMPARE(got.found, !node.isEmpty());
    QCOMPARE(got.node, node);
    QVERIFY2(refusal.isEmpty() ? got.refusal.isEmpty() : got.refusal.contains(refusal), qPrintable(got.refusal));
}

// A pseudo-terminal by its own path, or through a link such as socat
// makes, opens and carries data although the system does not list it.
void test_port_names::terminals_by_path_data()
{
    QTest::addColumn<QString>("link"); // empty: the terminal's own path
    QTest::newRow("bare /dev/pts/N") << "";
    QTest::newRow("socat-style link to it") << "/dev/ttyV0";
    QTest::newRow("udev-style alias") << "/dev/mydevice";
}

void test_port_names::terminals_by_path()
{
    QFETCH(QString, link);
    auto dev = vport::plug(QStringLiteral("ttyUSB0"));
    QVERIFY(dev);
    QString name = dev->terminal_path();
    QVERIFY(name.startsWith(QLatin1String("/dev/pts/")));
    if (!link.isEmpty()) {
        QString why;
        QVERIFY2(vport::make_link(link, dev->terminal_path(), &why), qPrintable(why));
        name = link;
    }
    CHECKED(open_name(name));
    CHECKED(exchange(name, *dev, "by path"));
    QCOMPARE(m_manager->getcomNames(), QStringList{name});
    QVERIFY(m_manager->stats(name).open);
    QCOMPARE(m_host->errors(), QStringList());
    QCOMPARE(m_manager->close(name), 0);
}

// What a path leads to decides: anything but a terminal is refused and
// said; a link to nothing matches nothing.
void test_port_names::paths_that_are_not_ports_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("error"); // part of port_error; empty: none
    QTest::newRow("regular file") << "file" << "is a regular file, not a terminal";
    QTest::newRow("directory") << "dir" << "is a directory, not a terminal";
    QTest::newRow("/dev/null") << "null" << "/dev/null is a character device that is not a terminal";
    QTest::newRow("link to /dev/null") << "link to null" << "(/dev/null) is a character device that is not a terminal";
    QTest::newRow("link pointing nowhere") << "dangling" << "";
    QTest::newRow("no such path") << "missing" << "";
}

void test_port_names::paths_that_are_not_ports()
{
    QFETCH(QString, what);
    QFETCH(QString, error);
    QTemporaryDir dir;
    QTemporaryFile file;
    QVERIFY(dir.isValid() && file.open());
    const QString link = QStringLiteral("/dev/ttyV0");
    QString name;
    QString why;
    if (what == QLatin1String("file"))
        name = file.fileName();
    else if (what == QLatin1String("dir"))
        name = dir.path();
    else if (what == QLatin1String("null"))
        name = QStringLiteral("/dev/null");
    else if (what == QLatin1String("missing"))
        name = QStringLiteral("/dev/serial/by-id/usb-nothing-if00-port0");
    else {
        QVERIFY2(vport::make_link(link, what == QLatin1String("dangling") ? QStringLiteral("/dev/ttyUSB9")
                                                                          : QStringLiteral("/dev/null"), &why),
                 qPrintable(why));
        name = link;
    }

    tagSerialParam param = zr_test::make_param(name);
    QCOMPARE(m_manager->open(param), -1);
    QCOMPARE(m_host->events(), QStringList{state(name, SerialNotFound)});
    QCOMPARE(m_host->errors().size(), error.isEmpty() ? 0 : 1);
    if (!error.isEmpty())
        QVERIFY2(m_host->errors().at(0).contains(error), qPrintable(m_host->errors().at(0)));
    QVERIFY(m_manager->getcomNames().isEmpty());
    QVERIFY(!m_manager->on_data_send(name, block("x")));
}

// usb: names against ports the rig lists with USB ids.
void test_port_names::usb_names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("device"); // which of the three opens; -1: none
    QTest::addColumn<QString>("error");
    QTest::newRow("ids alone, one such adapter") << "usb:1a86:7523" << 2 << "";
    QTest::newRow("ids and serial") << "usb:0403:6001:FT2" << 1 << "";
    QTest::newRow("ids, two such adapters") << "usb:0403:6001" << -1 << "2 ports have USB id 0403:6001: ttyUSB0, ttyUSB1";
    QTest::newRow("serial of another adapter") << "usb:1a86:7523:FT1" << -1 << "";
    QTest::newRow("no such adapter") << "usb:dead:beef" << -1 << "";
    QTest::newRow("malformed") << "usb:0403" << -1 << "expected usb:VID:PID";
}

void test_port_names::usb_names()
{
    QFETCH(QString, name);
    QFETCH(int, device);
    QFETCH(QString, error);
    vport::usb_identity ft1{0x0403, 0x6001, QStringLiteral("FT1")};
    vport::usb_identity ft2{0x0403, 0x6001, QStringLiteral("FT2")};
    vport::usb_identity ch{0x1a86, 0x7523, QString()};
    std::unique_ptr<vport::device> devs[3] = {vport::plug_usb(QStringLiteral("ttyUSB0"), ft1),
                                              vport::plug_usb(QStringLiteral("ttyUSB1"), ft2),
                                              vport::plug_usb(QStringLiteral("ttyUSB2"), ch)};
    QVERIFY(devs[0] && devs[1] && devs[2]);
    // The rig's ids are what the host sees in the list.
    const QList<zr_port_info> ports = m_manager->available_ports();
    QCOMPARE(ports.size(), 3);
    QVERIFY(ports[1].has_ids && ports[1].vendor_id == 0x0403 && ports[1].serial_number == QLatin1String("FT2"));

    tagSerialParam param = zr_test::make_param(name);
    if (device < 0) {
        QCOMPARE(m_manager->open(param), -1);
        QCOMPARE(m_host->events(), QStringList{state(name, SerialNotFound)});
        QCOMPARE(m_host->errors().size(), error.isEmpty() ? 0 : 1);
        if (!error.isEmpty())
            QVERIFY2(m_host->errors().at(0).contains(error), qPrintable(m_host->errors().at(0)));
        QVERIFY(m_manager->getcomNames().isEmpty());
        return;
    }
    CHECKED(open_name(name));
    CHECKED(exchange(name, *devs[device], "by usb id"));
    for (int other = 0; other < 3; ++other) {
        if (other != device)
            QCOMPARE(devs[other]->read(0), QByteArray());
    }
    QCOMPARE(m_manager->getcomNames(), QStringList{name});
    QCOMPARE(m_manager->close(name), 0);
}

// The device goes away and comes back under another node (its old one
// still taken): the name leads to the new node, auto-reconnect follows it
// at once on the plug-in, and data flows; the host sees one open and a
// restore, under the name it gave.
void test_port_names::name_follows_the_device_data()
{
    QTest::addColumn<follow_by>("by");
    QTest::newRow("by-id link moved") << by_link;
    QTest::newRow("usb id and serial") << by_usb_id;
}

void test_port_names::name_follows_the_device()
{
    QFETCH(follow_by, by);
    const vport::usb_identity id{0x0403, 0x6015, QStringLiteral("DN01")};
    const QString link = by_id_link;
    const QString name = by == by_link ? link : QStringLiteral("usb:0403:6015:DN01");
    QString why;
    auto dev = vport::plug_usb(QStringLiteral("ttyUSB0"), id, &why);
    QVERIFY2(dev, qPrintable(why));
    if (by == by_link)
        QVERIFY2(vport::make_link(link, QStringLiteral("../../ttyUSB0"), &why), qPrintable(why));

    m_manager->set_auto_reconnect(name, true);
    CHECKED(open_name(name));
    CHECKED(exchange(name, *dev, "before"));

    dev->unplug();
    QTRY_VERIFY_WITH_TIMEOUT(m_host->events().contains(name + QStringLiteral(" lost")), timeout_ms);
    // Something else holds the old node now; the adapter returns as ttyUSB1.
    auto squatter = vport::plug(QStringLiteral("ttyUSB0"));
    QVERIFY(squatter);
    if (by == by_link)
        QVERIFY(vport::make_link(link, QStringLiteral("../../ttyUSB1"), &why));
    QElapsedTimer since_return;
    since_return.start();
    dev = vport::plug_usb(QStringLiteral("ttyUSB1"), id);
    QVERIFY(dev);
    QTRY_VERIFY_WITH_TIMEOUT(m_host->events().contains(name + QStringLiteral(" restored")), timeout_ms);
    qInfo("reopened %lld ms after the device returned under a new node", since_return.elapsed());
    CHECKED(exchange(name, *dev, "after"));
    QCOMPARE(squatter->read(0), QByteArray());
    QCOMPARE(m_host->events(), (QStringList{state(name, SerialNoError), name + QStringLiteral(" lost"),
                                          name + QStringLiteral(" restored")}));
    QCOMPARE(m_manager->stats(name).reopens, 1u);
    QCOMPARE(m_manager->close(name), 0);
}

// With auto-reconnect on, a name that matches nothing yet is refused as
// before but waits registered; its port appearing opens it.
void test_port_names::waiting_names_data()
{
    QTest::addColumn<wait_by>("by");
    QTest::newRow("plain name") << wait_plain;
    QTest::newRow("by-id link") << wait_link;
    QTest::newRow("usb id") << wait_usb;
}

void test_port_names::waiting_names()
{
    QFETCH(wait_by, by);
    const vport::usb_identity id{0x2341, 0x0043, QStringLiteral("W1")};
    const QString link = by_id_link;
    const QString name = by == wait_plain ? QStringLiteral("ttyACM0") : by == wait_link ? link
                                                                                      : QStringLiteral("usb:2341:0043");
    QString why;
    if (by == wait_link)
        QVERIFY2(vport::make_link(link, QStringLiteral("../../ttyACM0"), &why), qPrintable(why));

    m_manager->set_auto_reconnect(name, true);
    tagSerialParam param = zr_test::make_param(name);
    QCOMPARE(m_manager->open(param), -1);
    QCOMPARE(m_host->events(), QStringList{state(name, SerialNotFound)});
    QCOMPARE(m_manager->getcomNames(), QStringList{name});
    const zr_port_stats waiting = m_manager->stats(name);
    QVERIFY(!waiting.open);
    QVERIFY2(waiting.last_error.contains(QLatin1String("waiting")), qPrintable(waiting.last_error));
    QVERIFY(m_manager->on_data_send(name, block("dropped")));
    QTRY_COMPARE_WITH_TIMEOUT(m_manager->stats(name).sends_dropped, 1ull, timeout_ms);

    auto dev = vport::plug_usb(QStringLiteral("ttyACM0"), id);
    QVERIFY(dev);
    QTRY_VERIFY_WITH_TIMEOUT(m_host->events().contains(name + QStringLiteral(" restored")), timeout_ms);
    QCOMPARE(m_host->events(), (QStringList{state(name, SerialNotFound), state(name, SerialNoError),
                                          name + QStringLiteral(" restored")}));
    CHECKED(exchange(name, *dev, "after waiting"));
    QCOMPARE(dev->read(0), QByteArray()); // what was sent while waiting stays dropped
    QVERIFY(m_manager->stats(name).open);
    QCOMPARE(m_host->errors(), QStringList());
    QCOMPARE(m_manager->close(name), 0);
}

void test_port_names::close_ends_the_wait()
{
    const QString name = QStringLiteral("ttyACM1");
    m_manager->set_auto_reconnect(name, true);
    tagSerialParam param = zr_test::make_param(name);
    QCOMPARE(m_manager->open(param), -1);
    QCOMPARE(m_manager->close(name), 0);
    QCOMPARE(m_host->events(), (QStringList{state(name, SerialNotFound), state(name, SerialClosed)}));
    QVERIFY(m_manager->getcomNames().isEmpty());

    auto dev = vport::plug(name);
    QVERIFY(dev);
    QTest::qWait(1500); // a plug-in reopens within a few quick tries
    QCOMPARE(m_host->events(), (QStringList{state(name, SerialNotFound), state(name, SerialClosed)}));
    QVERIFY(!dev->write("x") || dev->read(200).isEmpty());
    // Without the wait, the same name opens as usual.
    m_host->clear();
    CHECKED(open_name(name));
    CHECKED(exchange(name, *dev, "opened"));
}

// Baud rate and stop bits change on the open port: the device end's
// termios shows them, data before and after is intact, and a reopen keeps
// them.
void test_port_names::settings_while_open()
{
    const QString name = QStringLiteral("ttyUSB0");
    auto dev = vport::plug(name);
    QVERIFY(dev);
    m_manager->set_auto_reconnect(name, true);
    CHECKED(open_name(name));
    QCOMPARE(termios_of(dev->fd()), QStringLiteral("115200 1"));
    CHECKED(exchange(name, *dev, "at 115200"));

    tagSerialParam changed = zr_test::make_param(name);
    changed.baud_rate = 57600;
    changed.stop_bits = QSerialPort::TwoStop;
    QVERIFY(m_manager->set_line_settings(changed));
    QTRY_COMPARE_WITH_TIMEOUT(termios_of(dev->fd()), QStringLiteral("57600 2"), timeout_ms);
    CHECKED(exchange(name, *dev, "at 57600"));
    QCOMPARE(m_host->events(), QStringList{state(name, SerialNoError)});
    QCOMPARE(m_host->errors(), QStringList());

    dev->unplug();
    dev = vport::plug(name);
    QVERIFY(dev);
    QTRY_VERIFY_WITH_TIMEOUT(m_host->events().contains(name + QStringLiteral(" restored")), timeout_ms);
    QCOMPARE(termios_of(dev->fd()), QStringLiteral("57600 2"));
    CHECKED(exchange(name, *dev, "reopened"));

    // loop:// takes any valid setting.
    tagSerialParam loop = zr_test::make_param(QStringLiteral("loop://settings"));
    CHECKED(open_name(loop.com_name));
    loop.baud_rate = 230400;
    loop.parity = QSerialPort::EvenParity;
    QVERIFY(m_manager->set_line_settings(loop));
    QVERIFY(m_manager->on_data_send(loop.com_name, block("echo")));
    QTRY_COMPARE_WITH_TIMEOUT(m_host->data.bytes(loop.com_name), QByteArray("echo"), timeout_ms);
    QCOMPARE(m_host->errors(), QStringList());
}

// A value no line can have, or a name not registered: false, nothing
// changes. A value this system refuses: reported, and the old settings stay.
void test_port_names::settings_refused_or_rejected()
{
    const QString name = QStringLiteral("ttyUSB0");
    auto dev = vport::plug(name);
    QVERIFY(dev);
    CHECKED(open_name(name));

    tagSerialParam p = zr_test::make_param(name);
    p.baud_rate = 0;
    QVERIFY(!m_manager->set_line_settings(p));
    p = zr_test::make_param(name);
    p.data_bits = 9;
    QVERIFY(!m_manager->set_line_settings(p));
    p = zr_test::make_param(QStringLiteral("ttyUSB5"));
    QVERIFY(!m_manager->set_line_settings(p));

    p = zr_test::make_param(name);
    p.baud_rate = 19200;
    p.stop_bits = QSerialPort::OneAndHalfStop;
    QVERIFY(m_manager->set_line_settings(p));
    QTRY_COMPARE_WITH_TIMEOUT(m_host->errors().size(), 1, timeout_ms);
    QVERIFY2(m_host->errors().at(0).contains(QLatin1String("1.5 stop bits")), qPrintable(m_host->errors().at(0)));
    QCOMPARE(termios_of(dev->fd()), QStringLiteral("115200 1"));
    CHECKED(exchange(name, *dev, "unchanged"));
}

// Through ser2net, the change is RFC 2217's: the server acknowledges it
// and sets its device, whose termios shows it.
void test_port_names::settings_through_ser2net()
{
    SER2NET_REQUIRE();
    std::unique_ptr<vport::device> dev;
    std::unique_ptr<zr_test::ser2net_server> server;
    QString why;
    QVERIFY2(zr_test::start_ser2net(QStringLiteral("ttyUSB0"), &dev, &server, &why), qPrintable(why));
    const QString name = server->rfc2217_name();
    CHECKED(open_name(name));
    CHECKED(exchange(name, *dev, "at 115200"));
    QCOMPARE(termios_of(dev->fd()), QStringLiteral("115200 1"));

    tagSerialParam changed = zr_test::make_param(name);
    changed.baud_rate = 19200;
    changed.stop_bits = QSerialPort::TwoStop;
    QVERIFY(m_manager->set_line_settings(changed));
    QTRY_COMPARE_WITH_TIMEOUT(termios_of(dev->fd()), QStringLiteral("19200 2"), timeout_ms);
    CHECKED(exchange(name, *dev, "at 19200"));
    QTest::qWait(3500); // past the wait for the server's answers
    QCOMPARE(m_host->errors(), QStringList());

    // A raw connection carries no settings: refused, said, the port stays.
    // The server serves its device to one client at a time: a fresh one.
    QCOMPARE(m_manager->close(name), 0);
    server->stop();
    zr_test::ser2net_server raw_server(dev->path());
    QVERIFY2(raw_server.start(&why), qPrintable(why));
    const QString raw = raw_server.raw_name();
    m_host->clear();
    CHECKED(open_name(raw));
    changed.com_name = raw;
    QVERIFY(m_manager->set_line_settings(changed));
    QTRY_COMPARE_WITH_TIMEOUT(m_host->errors().size(), 1, timeout_ms);
    QVERIFY2(m_host->errors().at(0).contains(QLatin1String("raw connection")), qPrintable(m_host->errors().at(0)));
    QVERIFY(m_manager->stats(raw).open);
}

// Not a check but a figure: how long after ser2net is back data flows
// again on a port that lost it.
void test_port_names::network_retry_after_server_restart()
{
    SER2NET_REQUIRE();
    std::unique_ptr<vport::device> dev;
    std::unique_ptr<zr_test::ser2net_server> server;
    QString why;
    QVERIFY2(zr_test::start_ser2net(QStringLiteral("ttyUSB0"), &dev, &server, &why), qPrintable(why));
    const QString name = server->rfc2217_name();
    m_manager->set_auto_reconnect(name, true);
    CHECKED(open_name(name));
    CHECKED(exchange(name, *dev, "before"));

    server->stop();
    QTRY_VERIFY_WITH_TIMEOUT(m_host->events().contains(name + QStringLiteral(" lost")), timeout_ms);
    QTest::qWait(1000); // down for a while, as a restart is
    dev->drain();
    QVERIFY2(server->start(&why), qPrintable(why));
    QElapsedTimer since_start;
    since_start.start();
    m_host->data.clear();
    QTRY_VERIFY_WITH_TIMEOUT((dev->write("m", 100), !m_host->data.bytes(name).isEmpty()), 3 * timeout_ms);
    qInfo("bench: ser2net_restart_to_data_ms %lld", since_start.elapsed());
    QCOMPARE(m_manager->close(name), 0);
}

VPORT_TEST_MAIN(test_port_names)
#include "test_port_names.moc"
