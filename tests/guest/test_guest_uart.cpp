// SPDX-License-Identifier: MIT
// 16550 UARTs under the real 8250 driver, in the guest rig:
//   run-in-guest --uarts 3 --link uart1:uart2
// ttyS1 and ttyS2 are joined by a null-modem cable that carries bytes only
// (QEMU's socket passes no line settings, break or modem lines), so the
// test plays the device on ttyS2 and reads what the driver took through a
// second handle on ttyS1. ttyS3 has no other end: the test puts it in the
// UART's internal loopback, where RTS drives CTS, DTR drives DSR, OUT2
// (which the driver keeps on) drives DCD, and what is sent comes back.
#include "guest_checks.h"
#include "guest_support.h"
#include "zr_test_support.h"

#include <QDir>
#include <QFile>
#include <QSerialPort>
#include <QtTest>

#include <memory>

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>

using namespace zr_guest;

Q_DECLARE_METATYPE(QSerialPort::Parity)

namespace {

const QString pair_name = QStringLiteral("ttyS1");
const QString pair_node = QStringLiteral("/dev/ttyS1");
const QString device_node = QStringLiteral("/dev/ttyS2");
const QString loop_name = QStringLiteral("ttyS3");
const QString loop_node = QStringLiteral("/dev/ttyS3");

// The UART's internal loopback bit (MCR LOOP); glibc's headers leave it out.
constexpr int tiocm_loop = 0x8000;

bool opened(const port_log& log) { return log.states.contains(int(SerialNoError)); }

// Threads of this process asleep in ioctl(fd, TIOCMIWAIT), as the kernel
// shows them: the modem-line watches waiting in the driver.
int threads_in_line_wait()
{
    int n = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks.filePath(tid) + QStringLiteral("/syscall"));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> w = f.readAll().trimmed().split(' ');
        if (w.size() >= 3 && w[0].toLong() == SYS_ioctl && w[2].toULong(nullptr, 0) == TIOCMIWAIT)
            ++n;
    }
    return n;
}

// The UART in internal loopback for as long as this handle is open: the
// port stays started between the library's opens, and with it the loop.
std::unique_ptr<tty_end> loopback_handle()
{
    auto h = std::make_unique<tty_end>(loop_node);
    if (h->ok())
        h->set_lines(tiocm_loop, true);
    return h;
}

// Bytes the UART ttyS<line> has sent, as the driver counts them.
qint64 transmitted(int line)
{
    QFile f(QStringLiteral("/proc/tty/driver/serial"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& l : f.readAll().split('\n')) {
        if (!l.startsWith(QByteArray::number(line) + ':'))
            continue;
        const int at = l.indexOf(" tx:");
        return at < 0 ? -1 : l.mid(at + 4, l.indexOf(' ', at + 4) - at - 4).toLongLong();
    }
    return -1;
}

QString pinout_text(int lines)
{
    QStringList s;
    const std::pair<int, const char*> names[] = {
        {QSerialPort::DataTerminalReadySignal, "DTR"}, {QSerialPort::RequestToSendSignal, "RTS"},
        {QSerialPort::ClearToSendSignal, "CTS"},       {QSerialPort::DataSetReadySignal, "DSR"},
        {QSerialPort::DataCarrierDetectSignal, "DCD"}, {QSerialPort::RingIndicatorSignal, "RI"}};
    for (const auto& n : names)
        if (lines >= 0 && (lines & n.first))
            s << QLatin1String(n.second);
    return lines < 0 ? QStringLiteral("unknown") : s.join(QLatin1Char('|'));
}

} // namespace

class test_guest_uart : public QObject
{
    Q_OBJECT
    zr_serial_manager* m = nullptr;

    void check_flow(const QString& name, port_log& log, tty_end& device, const QByteArray& tag)
    {
        zr_guest::check_flow(m, name, log, device, tag);
    }

private slots:
    void initTestCase()
    {
        GUEST_REQUIRE();
        m = zr_serial_manager::instance();
        QVERIFY(m);
    }

    void cleanup()
    {
        if (!m)
            return;
        for (const QString& n : m->getcomNames())
            m->close(n);
        for (const QString& n : {pair_name, loop_name}) {
            m->set_line_watch(n, false);
            m->set_flow_control(n, 0);
            m->set_dtr(n, true);
            m->set_rts(n, true);
        }
    }

    void cleanupTestCase() { zr_serial_manager::uninstance(); }

    // line_signals() reads what the driver reports; in loopback the inputs
    // follow the outputs the library drives, at the open and while open.
    void lines_in_loopback_data()
    {
        QTest::addColumn<bool>("dtr");
        QTest::addColumn<bool>("rts");
        QTest::newRow("DTR and RTS on") << true << true;
        QTest::newRow("DTR on, RTS off") << true << false;
        QTest::newRow("DTR off, RTS on") << false << true;
        QTest::newRow("both off") << false << false;
    }
    void lines_in_loopback()
    {
        QFETCH(bool, dtr);
        QFETCH(bool, rts);
        const auto expected = [](bool d, bool r) {
            return (d ? int(QSerialPort::DataTerminalReadySignal | QSerialPort::DataSetReadySignal) : 0)
                   | (r ? int(QSerialPort::RequestToSendSignal | QSerialPort::ClearToSendSignal) : 0)
                   | int(QSerialPort::DataCarrierDetectSignal);
        };
        auto loop = loopback_handle();
        QVERIFY2(loop->ok(), qPrintable(loop->error()));
        port_log log(m, loop_name);
        m->set_dtr(loop_name, dtr);
        m->set_rts(loop_name, rts);
        tagSerialParam p = zr_test::make_param(loop_name);
        QCOMPARE(m->open(p), 0);
        QVERIFY(wait_until([&] { return opened(log); }));
        int seen = -1;
        QVERIFY2(wait_until([&] { return (seen = m->line_signals(loop_name)) == expected(dtr, rts); }),
                 qPrintable(QStringLiteral("at the open: %1, driver %2").arg(pinout_text(seen)).arg(loop->lines(), 0, 16)));
        const int at_open = seen;
        m->set_dtr(loop_name, !dtr);
        m->set_rts(loop_name, !rts);
        QVERIFY2(wait_until([&] { return (seen = m->line_signals(loop_name)) == expected(!dtr, !rts); }),
                 qPrintable(QStringLiteral("flipped: %1, driver %2").arg(pinout_text(seen)).arg(loop->lines(), 0, 16)));
        qInfo("loopback: %s at the open, %s flipped (driver's bits 0x%x)", qPrintable(pinout_text(at_open)),
              qPrintable(pinout_text(seen)), loop->lines());
        QVERIFY2(log.errors.isEmpty(), qPrintable(log.errors.join(QLatin1String("; "))));
    }

    // The watch sleeps in the driver's TIOCMIWAIT while the port is open,
    // and close, a close with an open at once after it, and uninstance()
    // each end it, every time.
    void line_watch_start_stop()
    {
        const int cycles = qEnvironmentVariableIsSet("ZR_GUEST_WATCH_CYCLES")
                               ? qEnvironmentVariableIntValue("ZR_GUEST_WATCH_CYCLES") : 200;
        auto loop = loopback_handle();
        QVERIFY2(loop->ok(), qPrintable(loop->error()));
        auto log = std::make_unique<port_log>(m, loop_name);
        m->set_line_watch(loop_name, true);
        QCOMPARE(threads_in_line_wait(), 0);
        QStringList errors;
        int reports = 0, most_waiting = 0;
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < cycles; ++i) {
            tagSerialParam p = zr_test::make_param(loop_name);
            QCOMPARE(m->open(p), 0);
            int waiting = 0;
            QVERIFY2(wait_until([&] { return (waiting = threads_in_line_wait()) >= 1; }),
                     qPrintable(QStringLiteral("cycle %1: no watch in TIOCMIWAIT").arg(i)));
            switch (i % 3) {
            case 0:
                QCOMPARE(m->close(loop_name), 0);
                break;
            case 1: { // closed and opened again at once: the old watch ends, the new one starts
                QVERIFY(wait_until([&] { return opened(*log); }));
                log->states.clear();
                QCOMPARE(m->close(loop_name), 0);
                tagSerialParam again = zr_test::make_param(loop_name);
                QCOMPARE(m->open(again), 0);
                QVERIFY(wait_until([&] { return opened(*log); }));
                QVERIFY2(wait_until([&] { return (waiting = threads_in_line_wait()) == 1; }),
                         qPrintable(QStringLiteral("cycle %1: %2 watches after a reopen").arg(i).arg(waiting)));
                QCOMPARE(m->close(loop_name), 0);
                break;
            }
            default:
                reports += log->lines_changed.size();
                errors << log->errors;
                log.reset();
                zr_serial_manager::uninstance();
                m = zr_serial_manager::instance();
                log = std::make_unique<port_log>(m, loop_name);
                m->set_line_watch(loop_name, true);
                break;
            }
            most_waiting = qMax(most_waiting, waiting);
            QVERIFY2(wait_until([&] { return (waiting = threads_in_line_wait()) == 0; }),
                     qPrintable(QStringLiteral("cycle %1: %2 watches still in TIOCMIWAIT").arg(i).arg(waiting)));
            if (i % 3 != 2)
                log->states.clear();
        }
        reports += log->lines_changed.size();
        errors << log->errors;
        qInfo("%d watch starts and stops in %lld ms (at most %d waiting at once), %d line reports "
              "(QEMU raises no modem-status change in loopback)",
              cycles, t.elapsed(), most_waiting, reports);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1String("; "))));
        QVERIFY(most_waiting <= 2); // a reopen may overlap the old watch's end
    }

    // With hardware flow control and CTS low (RTS off, in loopback) the
    // driver holds the output; flow control off lets it go, every byte.
    void hardware_flow_holds_output()
    {
        auto loop = loopback_handle();
        QVERIFY2(loop->ok(), qPrintable(loop->error()));
        port_log log(m, loop_name);
        m->set_rts(loop_name, false);
        tagSerialParam p = zr_test::make_param(loop_name);
        QCOMPARE(m->open(p), 0);
        QVERIFY(wait_until([&] { return opened(log); }));
        QVERIFY(m->set_flow_control(loop_name, 1));
        const QByteArray payload = zr_test::pattern(2000);
        QVERIFY(m->on_data_send(loop_name, QSharedPointer<QByteArray>::create(payload)));
        QVERIFY2(wait_until([&] { return loop->output_queued() > 0; }), "nothing queued in the driver");
        QTest::qWait(300);
        const int held = loop->output_queued();
        qInfo("CTS low: %d bytes held in the driver, %lld came back", held, qint64(log.bytes.size()));
        QCOMPARE(log.bytes.size(), 0);
        QVERIFY(m->set_flow_control(loop_name, 0));
        QVERIFY2(wait_until([&] { return log.bytes.size() >= payload.size(); }),
                 qPrintable(QStringLiteral("%1 of %2 bytes came back").arg(log.bytes.size()).arg(payload.size())));
        QVERIFY(log.bytes == payload);
        QVERIFY2(log.errors.isEmpty(), qPrintable(log.errors.join(QLatin1String("; "))));
    }

    // Line settings changed while open, as the driver takes them (a second
    // handle reads them back); a rate the UART cannot do is refused.
    void line_settings_while_open_data()
    {
        QTest::addColumn<int>("baud");
        QTest::addColumn<QSerialPort::Parity>("parity");
        QTest::addColumn<int>("data_bits");
        QTest::addColumn<int>("stop_bits");
        QTest::addColumn<bool>("taken");
        QTest::newRow("57600 7E2") << 57600 << QSerialPort::EvenParity << 7 << 2 << true;
        QTest::newRow("300 8O1") << 300 << QSerialPort::OddParity << 8 << 1 << true;
        QTest::newRow("custom 31250 8N1") << 31250 << QSerialPort::NoParity << 8 << 1 << true;
        QTest::newRow("230400, beyond the UART") << 230400 << QSerialPort::NoParity << 8 << 1 << false;
        QTest::newRow("921600, beyond the UART") << 921600 << QSerialPort::NoParity << 8 << 1 << false;
    }
    void line_settings_while_open()
    {
        QFETCH(int, baud);
        QFETCH(QSerialPort::Parity, parity);
        QFETCH(int, data_bits);
        QFETCH(int, stop_bits);
        QFETCH(bool, taken);
        port_log log(m, pair_name);
        tty_end device(device_node);
        QVERIFY2(device.ok(), qPrintable(device.error()));
        device.drain();
        tagSerialParam p = zr_test::make_param(pair_name);
        p.baud_rate = 115200;
        QCOMPARE(m->open(p), 0);
        QVERIFY(wait_until([&] { return opened(log); }));
        tty_end driver(pair_node); // root opens past the library's exclusive hold
        QVERIFY2(driver.ok(), qPrintable(driver.error()));
        // tty_end set its own settings: the library's go on top.
        tagSerialParam s = p;
        s.baud_rate = baud;
        s.parity = int(parity);
        s.data_bits = data_bits;
        s.stop_bits = stop_bits;
        QVERIFY(m->set_line_settings(s));
        const auto driver_cflag = [&] {
            termios t{};
            return ::tcgetattr(driver.fd(), &t) == 0 ? t.c_cflag : tcflag_t(0);
        };
        const auto driver_baud = [&] {
            termios t{};
            return ::tcgetattr(driver.fd(), &t) == 0 ? int(::cfgetospeed(&t)) : -1;
        };
        if (taken) {
            const tcflag_t want = (data_bits == 7 ? CS7 : CS8) | (stop_bits == 2 ? CSTOPB : 0)
                                  | (parity != QSerialPort::NoParity ? PARENB : 0)
                                  | (parity == QSerialPort::OddParity ? PARODD : 0);
            QVERIFY2(wait_until([&] { return (driver_cflag() & (CSIZE | CSTOPB | PARENB | PARODD)) == want; }),
                     qPrintable(QStringLiteral("driver's cflag 0%1").arg(driver_cflag(), 0, 8)));
            QVERIFY2(log.errors.isEmpty(), qPrintable(log.errors.join(QLatin1String("; "))));
        } else {
            QVERIFY(wait_until([&] { return !log.errors.isEmpty(); }));
            qInfo("%d baud refused: \"%s\"", baud, qPrintable(log.errors.first()));
            QVERIFY(log.errors.first().contains(QString::number(baud)));
            QCOMPARE(driver_baud(), int(B115200));
        }
        QVERIFY(m->stats(pair_name).open);
        CHECKED(check_flow(pair_name, log, device, "after the change"));
    }

    // A rate the UART cannot do, asked for at the open: the port opens at
    // the rate the driver keeps, and says so.
    void unsupported_rate_at_open()
    {
        port_log log(m, pair_name);
        tagSerialParam p = zr_test::make_param(pair_name);
        p.baud_rate = 460800;
        QCOMPARE(m->open(p), 0);
        QVERIFY(wait_until([&] { return opened(log) && !log.errors.isEmpty(); }));
        qInfo("460800 baud at the open: \"%s\"", qPrintable(log.errors.first()));
        QVERIFY(log.errors.first().contains(QLatin1String("460800")));
        QVERIFY(m->stats(pair_name).open);
    }

    // A break on the real UART is taken without complaint and the line
    // carries data after it. (QEMU's cable does not carry the break itself.)
    void break_then_data()
    {
        port_log log(m, pair_name);
        tty_end device(device_node);
        QVERIFY2(device.ok(), qPrintable(device.error()));
        device.drain();
        tagSerialParam p = zr_test::make_param(pair_name);
        QCOMPARE(m->open(p), 0);
        QVERIFY(wait_until([&] { return opened(log); }));
        QVERIFY(m->send_break(pair_name, 100));
        QTest::qWait(300);
        QVERIFY2(log.errors.isEmpty(), qPrintable(log.errors.join(QLatin1String("; "))));
        CHECKED(check_flow(pair_name, log, device, "after the break"));
    }
    // close() with output the driver holds back (hardware flow control,
    // CTS low): it returns at once and the other port on the same thread
    // goes on. With a closing wait longer than any wait here, a close that
    // waited for the output would show as a port that does not answer; with
    // a short one, what the driver does with the held bytes shows. Last, as
    // the driver keeps the port busy through its closing wait.
    void close_with_output_queued_data()
    {
        QTest::addColumn<int>("closing_wait_cs");
        QTest::newRow("2 s closing wait") << 200;
        QTest::newRow("120 s closing wait") << 12000;
    }
    void close_with_output_queued()
    {
        QFETCH(int, closing_wait_cs);
        port_log other(m, pair_name);
        tty_end device(device_node);
        QVERIFY2(device.ok(), qPrintable(device.error()));
        device.drain();
        tagSerialParam po = zr_test::make_param(pair_name);
        QCOMPARE(m->open(po), 0);
        QVERIFY(wait_until([&] { return opened(other); }));

        auto loop = loopback_handle();
        QVERIFY2(loop->ok(), qPrintable(loop->error()));
        serial_struct ss{};
        QVERIFY(::ioctl(loop->fd(), TIOCGSERIAL, &ss) == 0);
        const int driver_default_cs = ss.closing_wait;
        ss.closing_wait = ushort(closing_wait_cs);
        QVERIFY(::ioctl(loop->fd(), TIOCSSERIAL, &ss) == 0);
        // What Qt puts back at its close keeps the output held too.
        termios t{};
        QVERIFY(::tcgetattr(loop->fd(), &t) == 0);
        t.c_cflag |= CRTSCTS;
        QVERIFY(::tcsetattr(loop->fd(), TCSANOW, &t) == 0);

        port_log log(m, loop_name);
        m->set_rts(loop_name, false);
        tagSerialParam p = zr_test::make_param(loop_name);
        QCOMPARE(m->open(p), 0);
        QVERIFY(wait_until([&] { return opened(log); }));
        QVERIFY(m->set_flow_control(loop_name, 1));
        QVERIFY(m->on_data_send(loop_name, QSharedPointer<QByteArray>::create(zr_test::pattern(3000))));
        int queued = 0;
        QVERIFY2(wait_until([&] { return (queued = loop->output_queued()) > 0; }), "nothing queued in the driver");
        const qint64 tx_before = transmitted(3);
        // The library's descriptor is the port's last now: a plain close
        // would wait for the output through the closing wait.
        loop.reset();

        QElapsedTimer timer;
        timer.start();
        QCOMPARE(m->close(loop_name), 0);
        CHECKED(check_flow(pair_name, other, device, "not held up"));
        const qint64 other_ms = timer.elapsed();
        QTest::qWait(1000);
        const qint64 tx_held = transmitted(3);
        QCOMPARE(tx_held, tx_before);
        if (closing_wait_cs >= 12000) {
            qInfo("close with %d bytes queued (the driver's closing wait is %d cs, %d here): the other port "
                  "answered after %lld ms; nothing sent in the second after",
                  queued, driver_default_cs, closing_wait_cs, other_ms);
            return;
        }
        // Once the closing wait is over the port opens again: the bytes
        // were dropped, never sent.
        std::unique_ptr<tty_end> probe;
        QVERIFY(wait_until([&] { probe = std::make_unique<tty_end>(loop_node); return probe->ok(); }));
        const int left = probe->output_queued();
        const qint64 tx_after = transmitted(3);
        qInfo("close with %d bytes queued, closing wait %d cs: the other port answered after %lld ms; after the "
              "wait %d bytes queued, %lld sent: dropped", queued, closing_wait_cs, other_ms, left, tx_after - tx_before);
        QCOMPARE(left, 0);
        QCOMPARE(tx_after, tx_before);
        probe->set_lines(tiocm_loop, false);
        termios pt{};
        QVERIFY(::tcgetattr(probe->fd(), &pt) == 0);
        pt.c_cflag &= ~CRTSCTS;
        QVERIFY(::tcsetattr(probe->fd(), TCSANOW, &pt) == 0);
        serial_struct ps{};
        QVERIFY(::ioctl(probe->fd(), TIOCGSERIAL, &ps) == 0);
        ps.closing_wait = ushort(driver_default_cs);
        QVERIFY(::ioctl(probe->fd(), TIOCSSERIAL, &ps) == 0);
    }
};

QTEST_GUILESS_MAIN(test_guest_uart)
#include "test_guest_uart.moc"
