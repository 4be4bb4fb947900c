// SPDX-License-Identifier: MIT
// Modem lines through the public API: line_signals(), set_line_watch() and
// port_lines_changed, on loop:// ports, on the rig's pseudo-terminals
// (which have no modem lines) and through a scripted RFC 2217 server on
// 127.0.0.1 that tells its modem state. And the local watch's wake at stop.
#include "zr_modem_watch.h"
#include "zr_port_fixture.h"
#include "zr_scripted_rfc2217.h"
#include "zr_test_support.h"

#include <QSerialPort>
#include <QThread>
#include <QtTest>

#include <cerrno>
#include <chrono>
#include <future>

#include <unistd.h>

namespace {

constexpr int wait_ms = 20000; // generous: shared machines
// How long nothing must arrive where nothing may.
constexpr int quiet_ms = 300;

constexpr int DTR = QSerialPort::DataTerminalReadySignal;
constexpr int RTS = QSerialPort::RequestToSendSignal;
constexpr int CTS = QSerialPort::ClearToSendSignal;
constexpr int DSR = QSerialPort::DataSetReadySignal;
constexpr int DCD = QSerialPort::DataCarrierDetectSignal;
constexpr int RI = QSerialPort::RingIndicatorSignal;

// NOTIFY-MODEMSTATE bits as a server sends them.
constexpr quint8 m_cts = 0x10, m_dsr = 0x20, m_ri = 0x40, m_dcd = 0x80;

// What the host hears of one port: line changes (with the thread they came
// on), errors and state codes.
class line_log : public QObject
{
public:
    line_log(zr_serial_manager* manager, const QString& name)
        : m_name(name)
    {
        connect(manager->events(), &zr_port_events::port_lines_changed, this,
                [this](const QString& sn, int lines) {
                    if (sn != m_name)
                        return;
                    changes << lines;
                    if (QThread::currentThread() != thread())
                        off_thread = true;
                },
                Qt::DirectConnection);
        connect(manager->events(), &zr_port_events::port_error, this, [this](const QString& sn, const QString& why) {
            if (sn == m_name)
                errors << why;
        }, Qt::DirectConnection);
        connect(manager, &zr_serial_manager::signal_state_changed, this,
                [this](const QString& sn, SerialErrorType code) {
                    if (sn == m_name)
                        states << int(code);
                },
                Qt::DirectConnection);
    }

    QList<int> changes;
    QStringList errors;
    QList<int> states;
    bool off_thread = false;

private:
    QString m_name;
};

} // namespace

class test_modem_lines : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void loop_lines_data();
    void loop_lines();
    void loop_watch_kept_across_reopen();
    void unknown_name_has_no_lines();
    void pseudo_terminal_refused_data();
    void pseudo_terminal_refused();
    void raw_network_port_refused();
    void network_lines_data();
    void network_lines();
    void watch_wakes_at_stop();

private:
    void open_port(const QString& name);

    zr_serial_manager* m_manager = nullptr;
    std::unique_ptr<line_log> m_log;
};

void test_modem_lines::init()
{
    m_manager = zr_singleton<zr_serial_manager>::instance();
}

void test_modem_lines::cleanup()
{
    m_log.reset();
    zr_singleton<zr_serial_manager>::uninstance();
    m_manager = nullptr;
}

void test_modem_lines::open_port(const QString& name)
{
    if (!m_log)
        m_log = std::make_unique<line_log>(m_manager, name);
    const int opened_before = m_log->states.count(SerialNoError);
    QString why;
    QVERIFY2(zr_test::open_port(m_manager, zr_test::make_param(name), &why, nullptr, wait_ms), qPrintable(why));
    QVERIFY(m_log->states.count(SerialNoError) > opened_before);
}

// Host calls on a loop:// port, and what the loopback plug makes of them.
using step = QPair<QString, bool>; // "dtr" or "rts", on

void test_modem_lines::loop_lines_data()
{
    QTest::addColumn<bool>("watched");
    QTest::addColumn<int>("dtr_before_open"); // -1: not set
    QTest::addColumn<int>("at_open");
    QTest::addColumn<QList<step>>("steps");
    QTest::addColumn<QList<int>>("after_each");

    const QList<step> toggles{{"dtr", false}, {"rts", false}, {"dtr", true}, {"rts", true}};
    const QList<int> toggled{RTS | CTS, 0, DTR | DSR | DCD, DTR | DSR | DCD | RTS | CTS};
    QTest::newRow("watched") << true << -1 << (DTR | DSR | DCD | RTS | CTS) << toggles << toggled;
    QTest::newRow("not watched") << false << -1 << (DTR | DSR | DCD | RTS | CTS) << toggles << toggled;
    QTest::newRow("DTR off before open") << true << 0 << (RTS | CTS)
                                         << QList<step>{{"dtr", true}, {"dtr", true}, {"rts", false}}
                                         << QList<int>{DTR | DSR | DCD | RTS | CTS, DTR | DSR | DCD | RTS | CTS,
                                                       DTR | DSR | DCD};
}

void test_modem_lines::loop_lines()
{
    QFETCH(bool, watched);
    QFETCH(int, dtr_before_open);
    QFETCH(int, at_open);
    QFETCH(QList<step>, steps);
    QFETCH(QList<int>, after_each);

    const QString name = QStringLiteral("loop://lines");
    QCOMPARE(m_manager->line_signals(name), -1); // not open
    QVERIFY(m_manager->set_line_watch(name, watched));
    if (dtr_before_open >= 0)
        m_manager->set_dtr(name, dtr_before_open != 0);
    CHECKED(open_port(name));
    QTRY_COMPARE_WITH_TIMEOUT(m_manager->line_signals(name), at_open, wait_ms);

    QList<int> expected_changes;
    int last = at_open;
    for (int i = 0; i < steps.size(); ++i) {
        if (steps[i].first == QLatin1String("dtr"))
            m_manager->set_dtr(name, steps[i].second);
        else
            m_manager->set_rts(name, steps[i].second);
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->line_signals(name), after_each[i], wait_ms);
        if (watched && after_each[i] != last)
            expected_changes << after_each[i];
        last = after_each[i];
        if (watched)
            QTRY_COMPARE_WITH_TIMEOUT(m_log->changes, expected_changes, wait_ms);
    }
    QTest::qWait(quiet_ms);
    QCOMPARE(m_log->changes, expected_changes); // one per change, none for a repeat
    QVERIFY(!m_log->off_thread);
    QVERIFY(m_log->errors.isEmpty());

    // Closed: no lines, and nothing more.
    m_manager->set_dtr(name, !steps.last().second);
    QCOMPARE(m_manager->close(name), 0);
    QCOMPARE(m_manager->line_signals(name), -1);
    QTest::qWait(quiet_ms);
    QCOMPARE(m_log->changes, expected_changes);
}

void test_modem_lines::loop_watch_kept_across_reopen()
{
    const QString name = QStringLiteral("loop://kept");
    QVERIFY(m_manager->set_line_watch(name, true));
    CHECKED(open_port(name));
    QCOMPARE(m_manager->close(name), 0);
    m_manager->set_dtr(name, true);
    CHECKED(open_port(name));
    m_manager->set_dtr(name, false);
    QTRY_COMPARE_WITH_TIMEOUT(m_log->changes, QList<int>{RTS | CTS}, wait_ms);

    // Turned off, nothing more; turned on again, changes again.
    QVERIFY(m_manager->set_line_watch(name, false));
    m_manager->set_dtr(name, true);
    QTRY_COMPARE_WITH_TIMEOUT(m_manager->line_signals(name), DTR | DSR | DCD | RTS | CTS, wait_ms);
    QVERIFY(m_manager->set_line_watch(name, true));
    m_manager->set_rts(name, false);
    QTRY_COMPARE_WITH_TIMEOUT(m_log->changes, (QList<int>{RTS | CTS, DTR | DSR | DCD}), wait_ms);
}

void test_modem_lines::unknown_name_has_no_lines()
{
    QCOMPARE(m_manager->line_signals(QStringLiteral("ttyNOSUCH")), -1);
    QCOMPARE(m_manager->line_signals(QString()), -1);
    // Stored for a name not registered, as the other setters are.
    QVERIFY(m_manager->set_line_watch(QStringLiteral("ttyNOSUCH"), true));
}

void test_modem_lines::pseudo_terminal_refused_data()
{
    QTest::addColumn<int>("watch"); // 0 never, 1 before open, 2 after open
    QTest::newRow("not watched") << 0;
    QTest::newRow("watched before open") << 1;
    QTest::newRow("watched after open") << 2;
}

void test_modem_lines::pseudo_terminal_refused()
{
    QFETCH(int, watch);
    VPORT_REQUIRE();
    QString why;
    auto device = vport::plug(QStringLiteral("ttyUSB7"), &why);
    QVERIFY2(device, qPrintable(why));
    const QString name = device->name();
    if (watch == 1)
        m_manager->set_line_watch(name, true);
    CHECKED(open_port(name));
    if (watch == 2)
        m_manager->set_line_watch(name, true);
    if (watch != 0)
        QTRY_COMPARE_WITH_TIMEOUT(m_log->errors.size(), 1, wait_ms);
    // A second call of the setter says nothing more.
    m_manager->set_line_watch(name, watch != 0);
    QCOMPARE(m_manager->line_signals(name), -1);
    QTest::qWait(quiet_ms);
    QCOMPARE(m_manager->line_signals(name), -1);
    QCOMPARE(m_log->errors.size(), watch != 0 ? 1 : 0);
    if (watch != 0)
        QVERIFY2(m_log->errors.first().startsWith(QLatin1String("modem lines: ")), qPrintable(m_log->errors.first()));
    QVERIFY(m_log->changes.isEmpty());
    QVERIFY(m_manager->stats(name).open); // the port itself is fine

    // Data still flows.
    QVERIFY(device->write("ping"));
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats(name).bytes_received == 4, wait_ms);
}

void test_modem_lines::raw_network_port_refused()
{
    zr_scripted_rfc2217 server;
    QVERIFY(server.port() != 0);
    const QString name = server.url(QStringLiteral("tcp"));
    m_manager->set_line_watch(name, true);
    CHECKED(open_port(name));
    QTRY_COMPARE_WITH_TIMEOUT(m_log->errors.size(), 1, wait_ms);
    QVERIFY2(m_log->errors.first().contains(QLatin1String("raw connection")), qPrintable(m_log->errors.first()));
    QCOMPARE(m_manager->line_signals(name), -1);
    QVERIFY(server.masks().isEmpty());
}

void test_modem_lines::network_lines_data()
{
    QTest::addColumn<int>("watch"); // 0 never, 1 before open, 2 after open
    QTest::newRow("watched before open") << 1;
    QTest::newRow("watched after open") << 2;
    QTest::newRow("not watched") << 0;
}

void test_modem_lines::network_lines()
{
    QFETCH(int, watch);
    zr_scripted_rfc2217 server;
    QVERIFY(server.port() != 0);
    const QString name = server.url();

    // What the server sends, and the lines the host must see for each (DTR
    // and RTS as driven: on from the open, whether or not the host set
    // them); 0 where nothing may come: the same lines again, only the
    // change bits differing.
    struct sent
    {
        quint8 state;
        int lines;
        bool change;
    };
    const sent script[] = {
        {0x00, DTR | RTS, true},                                 // first told: none on
        {m_cts | 0x01, DTR | RTS | CTS, true},                   // each line alone, with its change bit
        {m_dsr | 0x03, DTR | RTS | DSR, true},
        {m_ri, DTR | RTS | RI, true},
        {m_ri | 0x04, DTR | RTS | RI, false},                    // only a change bit differs
        {m_dcd | 0x08, DTR | RTS | DCD, true},
        {m_cts | m_dsr | m_ri | m_dcd, DTR | RTS | CTS | DSR | RI | DCD, true},
        {0xFF, DTR | RTS | CTS | DSR | RI | DCD, false},
        {0x0F, DTR | RTS, true},                                 // all off again
    };

    if (watch != 0)
        m_manager->set_dtr(name, true); // unwatched, the host sets neither
    if (watch == 1)
        m_manager->set_line_watch(name, true);
    CHECKED(open_port(name));
    QCOMPARE(m_manager->line_signals(name), -1); // the server has not told them yet
    if (watch == 2)
        m_manager->set_line_watch(name, true);
    if (watch != 0)
        QTRY_COMPARE_WITH_TIMEOUT(server.masks(), QList<int>{0xFF}, wait_ms);

    QList<int> expected;
    for (const sent& s : script) {
        server.send_modem_state(s.state);
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->line_signals(name), s.lines, wait_ms);
        if (watch != 0 && s.change)
            expected << s.lines;
        if (watch != 0)
            QTRY_COMPARE_WITH_TIMEOUT(m_log->changes, expected, wait_ms);
    }
    QTest::qWait(quiet_ms);
    QCOMPARE(m_log->changes, expected); // every change, in order, nothing twice
    QVERIFY(!m_log->off_thread);
    QVERIFY2(m_log->errors.isEmpty(), qPrintable(m_log->errors.join('\n')));
    if (watch == 0)
        QVERIFY(server.masks().isEmpty()); // unwatched, the server is not asked
    // Driven off, off once the server acknowledged it (read afresh: a
    // watch tells changes of the input lines).
    if (watch == 0) {
        m_manager->set_rts(name, false);
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->line_signals(name), DTR, wait_ms);
    }

    // After close: -1, and nothing of what the server still sends.
    QCOMPARE(m_manager->close(name), 0);
    QCOMPARE(m_manager->line_signals(name), -1);
    server.send_modem_state(m_cts | 0x01);
    QTRY_COMPARE_WITH_TIMEOUT(server.open_connections(), 0, wait_ms);
    QTest::qWait(quiet_ms);
    QCOMPARE(m_log->changes, expected);
}

// The local watch sleeps in a wait of the kernel; stop() must wake it
// wherever it is, and no report may run after stop() returns.
void test_modem_lines::watch_wakes_at_stop()
{
    int pipe_fds[2];
    QCOMPARE(::pipe(pipe_fds), 0);
    std::atomic<int> changes{0};
    std::atomic<int> waits{0};
    // A line change is a byte in the pipe, and CTS switches; the wait
    // blocks in read().
    zr_modem_watch watch(
        [&](int fd) {
            ++waits;
            char c;
            if (::read(fd, &c, 1) != 1)
                return -1;
            ++changes;
            return 0;
        },
        [&](int, QString*) { return CTS * (changes.load() % 2); });
    std::mutex mutex;
    QList<int> reports;
    QString why;
    QVERIFY2(watch.start(pipe_fds[0], [&](int lines) {
        std::lock_guard<std::mutex> lock(mutex);
        reports << lines;
    }, &why), qPrintable(why));
    QVERIFY(watch.running());
    const auto reported = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return reports.size();
    };
    QTRY_COMPARE_WITH_TIMEOUT(waits.load(), 1, wait_ms);
    QCOMPARE(reported(), 1); // the lines as the watch starts
    QCOMPARE(::write(pipe_fds[1], "x", 1), ssize_t(1));
    QTRY_COMPARE_WITH_TIMEOUT(reported(), 2, wait_ms);
    QTRY_COMPARE_WITH_TIMEOUT(waits.load(), 2, wait_ms);
    {
        std::lock_guard<std::mutex> lock(mutex);
        QCOMPARE(reports, (QList<int>{0, CTS}));
    }

    // Asleep in read(): stop() wakes it.
    auto stopped = std::async(std::launch::async, [&] { watch.stop(); });
    QVERIFY(stopped.wait_for(std::chrono::milliseconds(wait_ms)) == std::future_status::ready);
    QVERIFY(!watch.running());
    const int after_stop = reported();
    QCOMPARE(::write(pipe_fds[1], "y", 1), ssize_t(1));
    QTest::qWait(quiet_ms);
    QCOMPARE(reported(), after_stop);

    // Started and stopped at once, many times: the wake is never missed.
    for (int i = 0; i < 200; ++i) {
        QVERIFY(watch.start(pipe_fds[0], [](int) {}, &why));
        auto again = std::async(std::launch::async, [&] { watch.stop(); });
        QVERIFY(again.wait_for(std::chrono::milliseconds(wait_ms)) == std::future_status::ready);
    }
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

VPORT_TEST_MAIN(test_modem_lines)
#include "test_modem_lines.moc"
