// SPDX-License-Identifier: MIT
// Reopening of ports whose device went away, through the host API only: the
// test plays the device on a virtual port, unplugs it and plugs the same name
// back. The reconnect timer ticks every 5 s, so these tests wait on it.
#include "vport_rig.h"
#include "zr_port_fixture.h"
#include "zr_serial_manager.h"
#include "zr_test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSerialPort>
#include <QThread>
#include <QtTest>

#include <memory>

#include <termios.h>

namespace {

const QString port_name = QStringLiteral("ttyUSB0");
// The stream puts a blank after "failed. - ", hence the two blanks.
const QString reconnect_warning = QStringLiteral("failed. -  zr_serial::on_auto_reconn");

constexpr int link_timeout_ms = 20000; // about two timer periods, with room for a busy machine
constexpr int dead_wait_ms = 12000;    // over two timer periods
constexpr int probe_interval_ms = 100;

// Probes are made of one byte value that no payload contains, so what came
// through can be told apart from what was only tried.
constexpr char probe_byte = char(0xA5);
const QByteArray probe(4, probe_byte);

QByteArray payload(qsizetype n, quint32 seed)
{
    QByteArray out = zr_test::pattern(n, seed);
    out.replace(probe_byte, char(0x5A));
    return out;
}

QByteArray without_probes(QByteArray bytes)
{
    bytes.replace(probe, QByteArray());
    bytes.replace(probe_byte, QByteArray()); // a probe cut by the loss
    return bytes;
}

QSharedPointer<QByteArray> block(const QByteArray& bytes)
{
    return QSharedPointer<QByteArray>::create(bytes);
}

using zr_test::frame_bytes;
using zr_test::frame_record;

// The frames in a device's received stream; false if it holds anything else.
bool split_frames(const QByteArray& stream, QList<QPair<quint8, quint16>>* frames)
{
    if (stream.size() % 24 != 0)
        return false;
    for (int at = 0; at < stream.size(); at += 24) {
        const QByteArray one = stream.mid(at, 24);
        const quint8 user = quint8(one[7]);
        const quint16 seq = quint16(quint8(one[8]) << 8 | quint8(one[9]));
        if (one != frame_bytes(user, seq))
            return false;
        frames->append({user, seq});
    }
    return true;
}

// Whether a frame with the user byte came for the port.
bool has_frame_from(const zr_test::data_log& host, quint8 user_byte)
{
    const auto heads = zr_test::heads_of(host.frames(port_name));
    return std::any_of(heads.begin(), heads.end(),
                       [&](const QPair<quint8, quint16>& f) { return f.first == user_byte; });
}

// The first words of the port's frames with the user byte, in order.
QList<quint16> seqs_from(const zr_test::data_log& host, quint8 user_byte)
{
    QList<quint16> out;
    for (const auto& f : zr_test::heads_of(host.frames(port_name))) {
        if (f.first == user_byte)
            out.append(f.second);
    }
    return out;
}

// The line settings as the device end sees them, e.g. "19200 8E2".
QString line_settings(const vport::device& dev)
{
    termios tio;
    if (::tcgetattr(dev.fd(), &tio) != 0)
        return QStringLiteral("unknown");
    const speed_t speed = cfgetospeed(&tio);
    const QString baud = speed == B19200 ? QStringLiteral("19200")
                       : speed == B115200 ? QStringLiteral("115200")
                                          : QStringLiteral("other");
    const int bits = (tio.c_cflag & CSIZE) == CS8 ? 8 : (tio.c_cflag & CSIZE) == CS7 ? 7 : 0;
    const char parity = !(tio.c_cflag & PARENB) ? 'N' : (tio.c_cflag & PARODD) ? 'O' : 'E';
    return QStringLiteral("%1 %2%3%4").arg(baud).arg(bits).arg(QLatin1Char(parity))
        .arg((tio.c_cflag & CSTOPB) ? 2 : 1);
}

int count_of(const QStringList& texts, const QString& text)
{
    return int(std::count(texts.begin(), texts.end(), text));
}

} // namespace

class test_auto_reconnect : public QObject
{
    Q_OBJECT
public:
    enum switch_plan { never_on, on_then_off_before_open, on_for_another_port, off_during_wait };
    enum close_plan { close_after_failed_attempt, close_before_first_attempt, release_manager };
    Q_ENUM(switch_plan)
    Q_ENUM(close_plan)

private slots:
    void init();
    void cleanup();

    void data_flows_again_after_replug_data();
    void data_flows_again_after_replug();
    void frames_flow_again_after_replug();
    void port_stays_dead_without_switch_data();
    void port_stays_dead_without_switch();
    void closing_during_wait_is_clean_data();
    void closing_during_wait_is_clean();
    void fast_replug_reopens_at_once_data();
    void fast_replug_reopens_at_once();
    void replug_storm_ends_restored();

private:
    void start_manager();
    void open_port(int raw_mode);
    void open_port(tagSerialParam param);
    void exchange(const QByteArray& to_device, const QByteArray& to_host);
    // One round of probes both ways; true once both directions carried one.
    bool probes_came_through();
    void wait_for_link();
    // Waits for an attempt after the ones seen so far to fail.
    void wait_for_failed_attempt();

    zr_serial_manager* m_manager = nullptr;
    std::unique_ptr<zr_test::state_log> m_log;
    std::unique_ptr<zr_test::data_log> m_host;
    std::unique_ptr<vport::device> m_dev;
    std::unique_ptr<zr_test::warning_capture> m_warnings;
    QByteArray m_dev_got; // what the current device received
};

void test_auto_reconnect::init()
{
    VPORT_REQUIRE();
    m_warnings.reset(new zr_test::warning_capture);
    m_dev = vport::plug(port_name);
    QVERIFY(m_dev);
    m_dev_got.clear();
    start_manager();
}

void test_auto_reconnect::cleanup()
{
    m_log.reset();
    m_host.reset();
    zr_singleton<zr_serial_manager>::uninstance();
    m_manager = nullptr;
    m_dev.reset();
    m_warnings.reset();
}

void test_auto_reconnect::start_manager()
{
    m_log.reset();
    m_host.reset();
    m_manager = zr_singleton<zr_serial_manager>::instance();
    m_log.reset(new zr_test::state_log(m_manager));
    m_host.reset(new zr_test::data_log(m_manager));
}

void test_auto_reconnect::open_port(int raw_mode)
{
    open_port(zr_test::make_param(port_name, raw_mode));
}

void test_auto_reconnect::open_port(tagSerialParam param)
{
    m_log->clear();
    QString why;
    QVERIFY2(zr_test::open_port(m_manager, param, &why, nullptr, link_timeout_ms), qPrintable(why));
    QCOMPARE(m_log->codes(port_name), QList<int>{SerialNoError});
}

void test_auto_reconnect::exchange(const QByteArray& to_device, const QByteArray& to_host)
{
    QVERIFY(m_manager->on_data_send(port_name, block(to_device)));
    QCOMPARE(m_dev->read_exact(to_device.size(), link_timeout_ms), to_device);
    m_host->clear();
    QVERIFY(m_dev->write(to_host));
    QTRY_COMPARE_WITH_TIMEOUT(m_host->bytes(port_name).size(), to_host.size(), link_timeout_ms);
    QCOMPARE(m_host->bytes(port_name), to_host);
    m_host->clear();
}

bool test_auto_reconnect::probes_came_through()
{
    m_manager->on_data_send(port_name, block(probe));
    m_dev->write(probe, 1000);
    m_dev_got += m_dev->read(0);
    return m_dev_got.contains(probe_byte) && m_host->bytes(port_name).contains(probe_byte);
}

void test_auto_reconnect::wait_for_link()
{
    QElapsedTimer since_replug;
    since_replug.start();
    QTRY_VERIFY_WITH_TIMEOUT(probes_came_through(), link_timeout_ms);
    qInfo("link back %lld ms after the device returned", since_replug.elapsed());
}

void test_auto_reconnect::wait_for_failed_attempt()
{
    const int seen = count_of(m_warnings->texts(), reconnect_warning);
    QTRY_VERIFY_WITH_TIMEOUT(count_of(m_warnings->texts(), reconnect_warning) > seen, link_timeout_ms);
}

// The device goes away while bytes are in flight and comes back under the
// same name: both directions work again, nothing from before the loss leaks
// into the new connection, and no state is reported.
void test_auto_reconnect::data_flows_again_after_replug_data()
{
    QTest::addColumn<bool>("switch_before_open");
    QTest::addColumn<bool>("to_host");   // the device is sending when it goes
    QTest::addColumn<bool>("to_device"); // the host is sending when it goes
    QTest::newRow("idle, switched on before open") << true << false << false;
    QTest::newRow("to host, switched on before open") << true << true << false;
    QTest::newRow("to device, switched on before open") << true << false << true;
    QTest::newRow("both ways, switched on before open") << true << true << true;
    QTest::newRow("to host, switched on after open") << false << true << false;
    QTest::newRow("to device, switched on after open") << false << false << true;
    QTest::newRow("both ways, switched on after open") << false << true << true;
}

void test_auto_reconnect::data_flows_again_after_replug()
{
    QFETCH(bool, switch_before_open);
    QFETCH(bool, to_host);
    QFETCH(bool, to_device);

    // Settings other than the device's defaults, to see them come back. A
    // pseudo-terminal forces 8 bits without parity, so only these two show.
    tagSerialParam param = zr_test::make_param(port_name);
    param.baud_rate = 19200;
    param.stop_bits = QSerialPort::TwoStop;
    const QString settings = QStringLiteral("19200 8N2");

    if (switch_before_open)
        m_manager->set_auto_reconnect(port_name, true);
    CHECKED(open_port(param));
    if (!switch_before_open)
        m_manager->set_auto_reconnect(port_name, true);
    CHECKED(exchange("hello device", "hello host"));
    QCOMPARE(line_settings(*m_dev), settings);

    const QByteArray old_to_device = payload(256 * 1024, 2);
    const QByteArray old_to_host = payload(64 * 1024, 3);
    if (to_device)
        QVERIFY(m_manager->on_data_send(port_name, block(old_to_device)));
    if (to_host) {
        for (int at = 0; at < old_to_host.size(); at += 4096)
            QVERIFY(m_dev->write(old_to_host.mid(at, 4096)));
    }
    if (to_device) {
        // Most of the block is still queued in the host when the device goes.
        const QByteArray first = m_dev->read_exact(8192, link_timeout_ms);
        QVERIFY(first.size() >= 8192 && first.size() < old_to_device.size());
        QCOMPARE(first, old_to_device.left(first.size()));
    }
    m_dev->unplug();

    CHECKED(wait_for_failed_attempt());
    m_dev = vport::plug(port_name);
    QVERIFY(m_dev);
    CHECKED(wait_for_link());
    QCOMPARE(line_settings(*m_dev), settings);

    QCOMPARE(without_probes(m_dev_got), QByteArray());
    const QByteArray before_loss = without_probes(m_host->bytes(port_name));
    QVERIFY2(old_to_host.startsWith(before_loss), "bytes the device never sent reached the host");
    if (!to_host)
        QCOMPARE(before_loss, QByteArray());

    const QByteArray new_to_device = payload(8192, 4);
    QVERIFY(m_manager->on_data_send(port_name, block(new_to_device)));
    QTRY_VERIFY_WITH_TIMEOUT(
        (m_dev_got += m_dev->read(0), without_probes(m_dev_got).size() >= new_to_device.size()),
        link_timeout_ms);
    QTest::qWait(200); // anything stale would come right behind
    m_dev_got += m_dev->read(0);
    QCOMPARE(without_probes(m_dev_got), new_to_device);

    const QByteArray new_to_host = payload(8192, 5);
    QVERIFY(m_dev->write(new_to_host));
    QTRY_COMPARE_WITH_TIMEOUT(without_probes(m_host->bytes(port_name)).size(),
                              before_loss.size() + new_to_host.size(), link_timeout_ms);
    QCOMPARE(without_probes(m_host->bytes(port_name)), before_loss + new_to_host);

    QCOMPARE(m_log->codes(port_name), QList<int>{SerialNoError});
    const QStringList warnings = m_warnings->texts();
    QCOMPARE(count_of(warnings, reconnect_warning), warnings.size());
    QVERIFY(m_warnings->contexts_empty());
    QCOMPARE(m_manager->close(port_name), 0);
}

void test_auto_reconnect::frames_flow_again_after_replug()
{
    m_manager->set_auto_reconnect(port_name, true);
    CHECKED(open_port(0));

    // Frames in flight both ways when the device goes: user byte 1.
    QByteArray from_device;
    for (quint16 seq = 0; seq < 400; ++seq)
        from_device += frame_bytes(1, seq);
    for (quint16 seq = 0; seq < 2000; ++seq)
        QVERIFY(m_manager->on_data_send(port_name, frame_record(1, seq)));
    for (int at = 0; at < from_device.size(); at += 1000) // cuts frames
        QVERIFY(m_dev->write(from_device.mid(at, 1000)));
    QCOMPARE(m_dev->read_exact(240, link_timeout_ms).left(24), frame_bytes(1, 0));
    QTRY_VERIFY_WITH_TIMEOUT(has_frame_from(*m_host, 1), link_timeout_ms);
    m_dev->unplug();

    CHECKED(wait_for_failed_attempt());
    m_dev = vport::plug(port_name);
    QVERIFY(m_dev);

    // Probes, user byte 2, until a frame has come through each way.
    quint16 probe_seq = 0;
    QElapsedTimer device_pace;
    device_pace.start();
    QTRY_VERIFY_WITH_TIMEOUT(
        ([&] {
            m_manager->on_data_send(port_name, frame_record(2, probe_seq));
            // The line holds what the device sends until the port is open again.
            if (device_pace.elapsed() >= 500 || probe_seq == 0) {
                m_dev->write(frame_bytes(2, probe_seq), 1000);
                device_pace.restart();
            }
            ++probe_seq;
            m_dev_got += m_dev->read(0);
            return has_frame_from(*m_host, 2) && m_dev_got.size() >= 24;
        }()),
        link_timeout_ms);

    // Fresh frames, user byte 3, arrive whole and in order both ways.
    QList<quint16> expected;
    QByteArray burst;
    for (quint16 seq = 0; seq < 50; ++seq) {
        expected.append(seq);
        burst += frame_bytes(3, seq);
        QVERIFY(m_manager->on_data_send(port_name, frame_record(3, seq)));
    }
    QVERIFY(m_dev->write(burst));
    QTRY_COMPARE_WITH_TIMEOUT(seqs_from(*m_host, 3), expected, link_timeout_ms);
    QTRY_VERIFY_WITH_TIMEOUT((m_dev_got += m_dev->read(0), m_dev_got.size() >= burst.size()),
                             link_timeout_ms);
    QTest::qWait(200);
    m_dev_got += m_dev->read(0);

    // The new line carries only frames sent after the return, each whole.
    QList<QPair<quint8, quint16>> got;
    QVERIFY2(split_frames(m_dev_got, &got), "the device got something that is not a whole frame");
    QList<quint16> got3;
    for (const auto& f : got) {
        QVERIFY2(f.first == 2 || f.first == 3, "a frame from before the loss reached the new device");
        if (f.first == 3)
            got3.append(f.second);
    }
    QCOMPARE(got3, expected);

    QCOMPARE(m_log->codes(port_name), QList<int>{SerialNoError});
    const QStringList warnings = m_warnings->texts();
    QCOMPARE(count_of(warnings, reconnect_warning), warnings.size());
    QCOMPARE(m_manager->close(port_name), 0);
}

// Without the switch (or once it is off) a lost port is never reopened and
// nothing is written, however long the device has been back.
void test_auto_reconnect::port_stays_dead_without_switch_data()
{
    QTest::addColumn<switch_plan>("plan");
    QTest::newRow("never switched on") << never_on;
    QTest::newRow("switched on and off before open") << on_then_off_before_open;
    QTest::newRow("switched on for another port") << on_for_another_port;
    QTest::newRow("switched off while the device is away") << off_during_wait;
}

void test_auto_reconnect::port_stays_dead_without_switch()
{
    QFETCH(switch_plan, plan);

    if (plan == on_then_off_before_open) {
        m_manager->set_auto_reconnect(port_name, true);
        m_manager->set_auto_reconnect(port_name, false);
    }
    if (plan == on_for_another_port)
        m_manager->set_auto_reconnect(QStringLiteral("ttyUSB1"), true);
    CHECKED(open_port(1));
    if (plan == off_during_wait)
        m_manager->set_auto_reconnect(port_name, true);
    CHECKED(exchange("hello device", "hello host"));

    m_dev->unplug();
    if (plan == off_during_wait) {
        CHECKED(wait_for_failed_attempt());
        m_manager->set_auto_reconnect(port_name, false);
    } else {
        QTest::qWait(200); // let the loss be noticed before the name returns
    }
    const int warned = m_warnings->texts().size();

    m_dev = vport::plug(port_name);
    QVERIFY(m_dev);
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < dead_wait_ms) {
        probes_came_through();
        QTest::qWait(probe_interval_ms);
    }
    QCOMPARE(m_dev_got, QByteArray());
    QCOMPARE(m_host->bytes(port_name), QByteArray());
    QCOMPARE(m_warnings->texts().size(), warned);
    if (plan != off_during_wait)
        QCOMPARE(warned, 0);
    QCOMPARE(m_log->codes(port_name), QList<int>{SerialNoError});

    // The port object is not wedged: switching on now brings it back.
    m_manager->set_auto_reconnect(port_name, true);
    CHECKED(wait_for_link());
    QCOMPARE(m_log->codes(port_name), QList<int>{SerialNoError});
    QCOMPARE(m_manager->close(port_name), 0);
}

// Closing (or releasing the manager) while the channel waits for its device
// stops the attempts at once; the name opens again later, and the switch,
// kept by the manager for the name, works for the new channel.
void test_auto_reconnect::closing_during_wait_is_clean_data()
{
    QTest::addColumn<close_plan>("plan");
    QTest::newRow("closed after a failed attempt") << close_after_failed_attempt;
    QTest::newRow("closed before the first attempt") << close_before_first_attempt;
    QTest::newRow("manager released during the wait") << release_manager;
}

void test_auto_reconnect::closing_during_wait_is_clean()
{
    QFETCH(close_plan, plan);

    m_manager->set_auto_reconnect(port_name, true);
    CHECKED(open_port(1));
    CHECKED(exchange("hello device", "hello host"));

    m_dev->unplug();
    if (plan != close_before_first_attempt)
        CHECKED(wait_for_failed_attempt());
    if (plan == release_manager) {
        zr_singleton<zr_serial_manager>::uninstance();
        start_manager();
        // A new manager knows nothing of the old one's switches.
        m_manager->set_auto_reconnect(port_name, true);
    } else {
        QCOMPARE(m_manager->close(port_name), 0);
        QCOMPARE(m_log->codes(port_name), (QList<int>{SerialNoError, SerialClosed}));
    }
    QTest::qWait(500); // an attempt under way as the port closed may still finish
    const int warned = m_warnings->texts().size();
    QTest::qWait(dead_wait_ms);
    QCOMPARE(m_warnings->texts().size(), warned);

    m_dev = vport::plug(port_name);
    QVERIFY(m_dev);
    CHECKED(open_port(1));
    CHECKED(exchange("hello again", "welcome back"));

    m_dev->unplug();
    CHECKED(wait_for_failed_attempt());
    m_dev = vport::plug(port_name);
    QVERIFY(m_dev);
    m_dev_got.clear();
    CHECKED(wait_for_link());
    QCOMPARE(m_log->codes(port_name), QList<int>{SerialNoError});
    const QStringList warnings = m_warnings->texts();
    QCOMPARE(count_of(warnings, reconnect_warning), warnings.size());
    QCOMPARE(m_manager->close(port_name), 0);
}

// A device back within a few milliseconds of its unplug may show the port
// list no change at all; the loss alone must bring it back, not the timer.
void test_auto_reconnect::fast_replug_reopens_at_once_data()
{
    QTest::addColumn<int>("gap_ms");
    QTest::newRow("back at once") << 0;
    QTest::newRow("back after 5 ms") << 5;
    QTest::newRow("back after 15 ms") << 15;
}

void test_auto_reconnect::fast_replug_reopens_at_once()
{
    QFETCH(int, gap_ms);
    m_manager->set_auto_reconnect(port_name, true);
    CHECKED(open_port(1));
    CHECKED(exchange("hello device", "hello host"));
    zr_test::event_log health(m_manager);
    const QStringList lost_and_restored{"lost", "restored"};

    health.restart_clock();
    m_dev->unplug();
    if (gap_ms > 0)
        QThread::msleep(ulong(gap_ms)); // no events: the watch sees at most one change
    m_dev = vport::plug(port_name);
    QVERIFY(m_dev);
    QTRY_COMPARE_WITH_TIMEOUT(health.trace(port_name, lost_and_restored), lost_and_restored, link_timeout_ms);
    qInfo("replug after %d ms: port_restored %lld ms after the unplug", gap_ms,
          health.last_at(port_name, lost_and_restored));

    m_dev_got.clear();
    CHECKED(exchange("after the replug", "from the device back"));
    QCOMPARE(m_log->codes(port_name), QList<int>{SerialNoError});
    QCOMPARE(health.trace(port_name, lost_and_restored), lost_and_restored);
    QCOMPARE(m_manager->close(port_name), 0);
}

// Many unplugs and replugs in a row on several ports: every port ends
// restored and carrying data both ways.
void test_auto_reconnect::replug_storm_ends_restored()
{
    constexpr int ports = 4;
    constexpr int cycles = 300;
    QStringList names{port_name};
    std::vector<std::unique_ptr<vport::device>> devices;
    devices.push_back(std::move(m_dev));
    for (int i = 1; i < ports; ++i) {
        names << QStringLiteral("ttyUSB%1").arg(i);
        devices.push_back(vport::plug(names.last()));
        QVERIFY(devices.back());
    }
    zr_test::data_log to_host(m_manager);
    for (const QString& name : names) {
        m_manager->set_auto_reconnect(name, true);
        tagSerialParam param = zr_test::make_param(name, 1);
        QCOMPARE(m_manager->open(param), 0);
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_log->entries().size(), ports, link_timeout_ms);
    for (const QString& name : names)
        QCOMPARE(m_log->codes(name), QList<int>{SerialNoError});
    zr_test::event_log health(m_manager);

    for (int cycle = 0; cycle < cycles; ++cycle) {
        const int i = cycle % ports;
        devices[size_t(i)]->unplug();
        devices[size_t(i)] = vport::plug(names[i]);
        QVERIFY(devices[size_t(i)]);
        QCoreApplication::processEvents();
    }
    const qint64 storm_end = health.elapsed();

    // Open on the last device of each name: bytes pass both ways.
    QMap<QString, QByteArray> to_device;
    const auto all_through = [&] {
        bool all = true;
        for (int i = 0; i < ports; ++i) {
            const QString& name = names[i];
            vport::device& dev = *devices[size_t(i)];
            to_device[name] += dev.read(0);
            if (to_device[name].contains(probe) && to_host.bytes(name).contains(probe))
                continue;
            all = false;
            m_manager->on_data_send(name, block(probe));
            dev.write(probe, 1000);
        }
        return all;
    };
    QTRY_VERIFY_WITH_TIMEOUT(all_through(), link_timeout_ms);
    qint64 last_restored = 0;
    for (const QString& name : names) {
        // A loss is reported only for a line that was open; each is followed by its return.
        QTRY_COMPARE_WITH_TIMEOUT(health.count(name, "restored"), health.count(name, "lost"), link_timeout_ms);
        QVERIFY(health.count(name, "lost") > 0);
        last_restored = qMax(last_restored, health.last_at(name, {"lost", "restored"}));
        qInfo("%s: %d losses, %d returns", qPrintable(name), health.count(name, "lost"),
              health.count(name, "restored"));
    }
    qInfo("storm of %d cycles on %d ports took %lld ms; the last port_restored came %lld ms after it",
          cycles, ports, storm_end, qMax<qint64>(0, last_restored - storm_end));
    for (const QString& name : names)
        QCOMPARE(m_log->codes(name), QList<int>{SerialNoError});
    for (const QString& name : names)
        QCOMPARE(m_manager->close(name), 0);
}

VPORT_TEST_MAIN(test_auto_reconnect)
#include "test_auto_reconnect.moc"
