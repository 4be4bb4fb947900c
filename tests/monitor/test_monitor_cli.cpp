// zrserial-monitor run as a program: exit codes, and sessions against
// virtual ports that this test plays the device of. The monitor inherits
// this process's private /dev, so it sees the ports plugged here.
#include "vport_rig.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSerialPort>
#include <QtTest>

#include <termios.h>

namespace {

constexpr int wait_ms = 20000;

// The monitor as a child process, its output collected as it comes.
class monitor_process
{
public:
    explicit monitor_process(const QStringList& args)
    {
        m_process.setProgram(QStringLiteral(ZRSERIAL_MONITOR_PROGRAM));
        m_process.setArguments(args);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput,
                         [this] { m_out += m_process.readAllStandardOutput(); });
        QObject::connect(&m_process, &QProcess::readyReadStandardError,
                         [this] { m_err += m_process.readAllStandardError(); });
        m_process.start();
    }
    ~monitor_process()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(wait_ms);
        }
    }

    bool wait_for_output(const QByteArray& text)
    {
        return QTest::qWaitFor([&] { return m_out.contains(text); }, wait_ms);
    }
    // Flushed at once: the test may block on the device next.
    void type(const QByteArray& line)
    {
        m_process.write(line + '\n');
        m_process.waitForBytesWritten(wait_ms);
    }
    void type_raw(const QByteArray& bytes)
    {
        m_process.write(bytes);
        m_process.waitForBytesWritten(wait_ms);
    }
    void end_input() { m_process.closeWriteChannel(); }
    void terminate() { m_process.terminate(); }

    // The exit code, or -1 if it did not end by itself in time.
    int finish()
    {
        if (!QTest::qWaitFor([&] { return m_process.state() == QProcess::NotRunning; }, wait_ms))
            return -1;
        m_out += m_process.readAllStandardOutput();
        m_err += m_process.readAllStandardError();
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

    const QByteArray& out() const { return m_out; }
    const QByteArray& err() const { return m_err; }
    QByteArray both() const { return "stdout:\n" + m_out + "\nstderr:\n" + m_err; }

private:
    QProcess m_process;
    QByteArray m_out;
    QByteArray m_err;
};

// The line bytes of the frame with user byte 5, word 0 0x1234 and word 7
// 0x00ff (checksum 0x4a).
QByteArray sample_frame()
{
    QByteArray frame = QByteArray::fromHex("ca01001414eb4a051234");
    frame += QByteArray(12, '\0');
    frame += QByteArray::fromHex("00ff");
    return frame;
}

// The line settings the port was given, as the pseudo-terminal holds them.
termios line_settings(const vport::device& device)
{
    termios tio = {};
    ::tcgetattr(device.fd(), &tio);
    return tio;
}

std::unique_ptr<vport::device> plug(const QString& name)
{
    QString why;
    auto device = vport::plug(name, &why);
    if (!device)
        qWarning("cannot plug %s: %s", qPrintable(name), qPrintable(why));
    return device;
}

} // namespace

class test_monitor_cli : public QObject
{
    Q_OBJECT

private slots:
    void bad_usage_exits_2_data();
    void bad_usage_exits_2();
    void help_lists_exit_codes();
    void unknown_port_exits_3();
    void busy_port_exits_4();
    void list_shows_ports();
    void raw_session();
    void frame_session();
    void demo_data();
    void demo();

    void version();
    void piped_bytes_go_unchanged();
    void positional_baud_and_line_control();
    void text_view_and_log();
    void send_file_data();
    void send_file();
    void unreadable_send_file_exits_1();
    void network_name_reaches_open();
    // These need the library's port-health events.
    void lost_port_exits_5();
    void reconnect_waits_for_the_port();
    void flow_control_reaches_the_line_data();
    void flow_control_reaches_the_line();
};

void test_monitor_cli::bad_usage_exits_2_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no port") << QStringList{};
    QTest::newRow("unknown option") << QStringList{"ttyUSB0", "--bogus"};
    QTest::newRow("bad baud") << QStringList{"ttyUSB0", "--baud", "fast"};
    QTest::newRow("raw and frame") << QStringList{"--demo", "--raw", "--frame"};
}

void test_monitor_cli::bad_usage_exits_2()
{
    QFETCH(QStringList, args);
    monitor_process monitor(args);
    QCOMPARE(monitor.finish(), 2);
    QVERIFY2(monitor.err().contains("Try zrserial-monitor --help."), monitor.both());
    QVERIFY2(monitor.out().isEmpty(), monitor.both());
}

void test_monitor_cli::help_lists_exit_codes()
{
    monitor_process monitor({"--help"});
    QCOMPARE(monitor.finish(), 0);
    for (const char* line : {"Usage: zrserial-monitor PORT", "--demo", "--list", "0  ok", "2  bad usage",
                             "3  unknown port", "4  the port is listed but could not be opened"})
        QVERIFY2(monitor.out().contains(line), line);
}

void test_monitor_cli::unknown_port_exits_3()
{
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    monitor_process monitor({"ttyUSB5"});
    QCOMPARE(monitor.finish(), 3);
    QVERIFY2(monitor.out().contains("ttyUSB5 state SerialNotFound (1)"), monitor.both());
    QVERIFY2(monitor.err().contains("no port named \"ttyUSB5\"; it lists ttyUSB0"), monitor.both());
}

void test_monitor_cli::busy_port_exits_4()
{
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    // Another program holds the port, and its lock file.
    QSerialPort holder(QStringLiteral("ttyUSB0"));
    QVERIFY2(holder.open(QIODevice::ReadWrite), qPrintable(holder.errorString()));

    monitor_process monitor({"ttyUSB0"});
    QCOMPARE(monitor.finish(), 4);
    QVERIFY2(monitor.out().contains("ttyUSB0 state SerialOpenFailed (2)"), monitor.both());
    QVERIFY2(monitor.err().contains("cannot open ttyUSB0: another program may hold it"), monitor.both());
    QVERIFY2(monitor.out().contains("SerialClosed"), monitor.both());
}

void test_monitor_cli::list_shows_ports()
{
    VPORT_REQUIRE();
    auto first = plug("ttyUSB0");
    auto second = plug("ttyACM3");
    QVERIFY(first && second);
    monitor_process monitor({"--list"});
    QCOMPARE(monitor.finish(), 0);
    QVERIFY2(monitor.out().contains("ttyUSB0     /dev/ttyUSB0"), monitor.both());
    QVERIFY2(monitor.out().contains("ttyACM3     /dev/ttyACM3"), monitor.both());
}

void test_monitor_cli::raw_session()
{
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    monitor_process monitor({"/dev/ttyUSB0", "--baud", "115200", "--escapes"});
    QVERIFY2(monitor.wait_for_output("ttyUSB0 state SerialNoError (0)"), monitor.both());
    QVERIFY2(monitor.out().contains("opening at 115200 baud, 8 data bits, parity none, 1 stop bits, raw mode"),
             monitor.both());
    const termios tio = line_settings(*device);
    QCOMPARE(cfgetospeed(&tio), speed_t(B115200));
    QCOMPARE(tio.c_cflag & (PARODD | CSTOPB), tcflag_t(0));

    QVERIFY(device->write(QByteArray("hi\x01\xff", 4)));
    QVERIFY2(monitor.wait_for_output("  0000  68 69 01 ff"), monitor.both());
    QVERIFY2(monitor.out().contains("recv 4 bytes"), monitor.both());
    QVERIFY2(monitor.out().contains("|hi..|"), monitor.both());

    monitor.type("hex: 00 ca ff");
    monitor.type("not\\q sent");
    monitor.type("AT\\r");
    // A hex: line is just its bytes; a text line ends in --eol (lf).
    QCOMPARE(device->read_exact(7, wait_ms), QByteArray("\x00\xca\xff" "AT\r\n", 7));
    QVERIFY2(monitor.wait_for_output("sent 3 bytes"), monitor.both());
    QVERIFY2(monitor.err().contains("not sent: unknown escape \\q"), monitor.both());

    // The end of input ends the monitor, which closes the port.
    monitor.end_input();
    QCOMPARE(monitor.finish(), 0);
    QVERIFY2(monitor.out().contains("ttyUSB0 state SerialClosed (3)"), monitor.both());
}

void test_monitor_cli::frame_session()
{
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    monitor_process monitor({"ttyUSB0", "--frame", "--parity", "odd", "--stop-bits", "2", "--data-bits", "7"});
    QVERIFY2(monitor.wait_for_output("ttyUSB0 state SerialNoError (0)"), monitor.both());
    const termios tio = line_settings(*device);
    // A pseudo-terminal forces 8 bits without parity, but keeps these.
    QCOMPARE(tio.c_cflag & (PARODD | CSTOPB), tcflag_t(PARODD | CSTOPB));

    // Noise, a good frame, one with a bad checksum, and a good one again.
    QByteArray damaged = sample_frame();
    damaged[8] = 0x66;
    QByteArray second = sample_frame();
    second[6] = char(0x4b);
    second[7] = 0x06;
    QVERIFY(device->write(QByteArray::fromHex("00ff13") + sample_frame() + damaged + second));
    const QByteArray first_line = "frame user 0x05  data 0x1234 0x0000 0x0000 0x0000 0x0000 0x0000 0x0000 0x00ff  sum 0x4a";
    const QByteArray second_line = "frame user 0x06  data 0x1234 0x0000 0x0000 0x0000 0x0000 0x0000 0x0000 0x00ff  sum 0x4b";
    QVERIFY2(monitor.wait_for_output(second_line), monitor.both());
    QVERIFY2(monitor.out().contains(first_line), monitor.both());
    QVERIFY2(!monitor.out().contains("0x6634"), monitor.both());

    monitor.type("5 0x1234 0 0 0 0 0 0 0xff");
    QCOMPARE(device->read_exact(24, wait_ms).toHex(' '), sample_frame().toHex(' '));
    QVERIFY2(monitor.wait_for_output("sent " + first_line), monitor.both());
    monitor.type("300");
    QVERIFY(QTest::qWaitFor([&] { return monitor.err().contains("not sent: the user byte is 0 to 255"); }, wait_ms));

    // Ctrl-C or a plain kill ends it cleanly too.
    monitor.terminate();
    QCOMPARE(monitor.finish(), 0);
    QVERIFY2(monitor.out().contains("ttyUSB0 state SerialClosed (3)"), monitor.both());
    QCOMPARE(device->read(200), QByteArray());
}

void test_monitor_cli::demo_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<QByteArrayList>("expected");

    QTest::newRow("frames") << QStringList{"--demo", "--duration", "4"} << QByteArray("1 0x0102 3")
                            << QByteArrayList{
                                   "opening at 9600 baud, 8 data bits, parity none, 1 stop bits, frame mode",
                                   "sent frame user 0x01  data 0x0102 0x0003 0x0000",
                                   "frame user 0x01  data 0x0102 0x0003 0x0000",
                                   "demo: typing \"7 1 2 3 4 5 6 7 8\"",
                                   "sent frame user 0x07  data 0x0001 0x0002 0x0003 0x0004 0x0005 0x0006 0x0007 0x0008",
                               };
    QTest::newRow("raw") << QStringList{"--demo", "--raw", "ttyACM0", "--duration", "3", "--escapes", "--eol", "none"}
                         << QByteArray("abc")
                         << QByteArrayList{"ttyACM0 opening at", "raw mode", "sent 3 bytes", "|abc|",
                                           "ca 01 00 14 14 eb", "demo: typing \"hello\\r\\n\""};
}

void test_monitor_cli::demo()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, typed);
    QFETCH(QByteArrayList, expected);

    monitor_process monitor(args);
    monitor.type(typed);
    monitor.end_input(); // with --duration it runs on all the same
    const int code = monitor.finish();
    if (code == 1 && monitor.err().contains("the demo cannot run on this machine")) {
        const QByteArray why = "demo unavailable: " + monitor.err();
        if (vport::under_ci())
            QFAIL(why.constData());
        QSKIP(why.constData());
    }
    QCOMPARE(code, 0);
    const QByteArray& out = monitor.out();
    QVERIFY2(out.contains("state SerialNoError (0)"), monitor.both());
    for (const QByteArray& text : expected)
        QVERIFY2(out.contains(text), (text + "\n" + monitor.both()).constData());
    QVERIFY2(out.contains("state SerialClosed (3)"), monitor.both());

    const QRegularExpression summary(QStringLiteral(
        "demo: the device sent (\\d+) frames, (\\d+) more with a wrong checksum .* noise bytes, and echoed (\\d+) "
        "bytes; the monitor got (\\d+) (frames|bytes)"));
    const QRegularExpressionMatch m = summary.match(QString::fromUtf8(out));
    QVERIFY2(m.hasMatch(), monitor.both());
    const int good = m.captured(1).toInt();
    const int damaged = m.captured(2).toInt();
    const int echoed = m.captured(3).toInt();
    const int got = m.captured(4).toInt();
    QVERIFY2(good >= 8 && damaged >= 1, monitor.both());
    if (m.captured(5) == QLatin1String("frames")) {
        // The damaged frames are marked 0xdead and must never be shown.
        QVERIFY2(!out.contains("data 0xdead"), monitor.both());
        QCOMPARE(echoed, 2 * 24);
        // Every good frame and both echoes, but for one still on its way.
        QVERIFY2(got <= good + 2 && got >= good + 1, monitor.both());
        QCOMPARE(out.count("ttyUSB0 frame user"), got);
    } else {
        QCOMPARE(echoed, 3 + 7);
        QVERIFY2(got >= (good - 1) * 24, monitor.both());
    }
}

void test_monitor_cli::version()
{
    monitor_process monitor({"--version"});
    QCOMPARE(monitor.finish(), 0);
    QVERIFY2(QRegularExpression(QStringLiteral("^zrserial-monitor \\d+\\.\\d+\\.\\d+\n$"))
                 .match(QString::fromUtf8(monitor.out()))
                 .hasMatch(),
             monitor.both());
}

void test_monitor_cli::piped_bytes_go_unchanged()
{
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    monitor_process monitor({"ttyUSB0"});
    QVERIFY2(monitor.wait_for_output("ttyUSB0 state SerialNoError (0)"), monitor.both());
    // What would be escapes and line ends in a typed line, and every byte value.
    QByteArray bytes("not\\q \\x41 hex: 01\r\n", 20);
    for (int i = 0; i < 256; ++i)
        bytes += char(i);
    monitor.type_raw(bytes);
    monitor.end_input();
    QCOMPARE(device->read_exact(bytes.size(), wait_ms).toHex(), bytes.toHex());
    QCOMPARE(monitor.finish(), 0);
    QVERIFY2(!monitor.err().contains("not sent"), monitor.both());
}

void test_monitor_cli::positional_baud_and_line_control()
{
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    monitor_process monitor({"ttyUSB0", "57600", "--flow", "none", "--dtr", "on", "--rts", "off", "--break-ms", "50"});
    QVERIFY2(monitor.wait_for_output("ttyUSB0 state SerialNoError (0)"), monitor.both());
    QVERIFY2(monitor.out().contains("opening at 57600 baud, 8 data bits, parity none, 1 stop bits, raw mode, "
                                    "flow control none, DTR on, RTS off"),
             monitor.both());
    const termios tio = line_settings(*device);
    QCOMPARE(cfgetospeed(&tio), speed_t(B57600));
    QVERIFY2(monitor.wait_for_output("break of 50 ms"), monitor.both());
    // The port still carries data both ways.
    monitor.type_raw("ping");
    QCOMPARE(device->read_exact(4, wait_ms), QByteArray("ping"));
    QVERIFY(device->write("pong"));
    QVERIFY2(monitor.wait_for_output("|pong|"), monitor.both());
    monitor.end_input();
    QCOMPARE(monitor.finish(), 0);
}

void test_monitor_cli::text_view_and_log()
{
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString log = dir.filePath("session.log");
    monitor_process monitor({"ttyUSB0", "--text", "--echo", "--escapes", "--eol", "crlf", "--log", log});
    QVERIFY2(monitor.wait_for_output("ttyUSB0 state SerialNoError (0)"), monitor.both());
    QVERIFY(device->write("+CSQ: 23,0\r\nOK\r\n\x1b]0;x\x07"));
    QVERIFY2(monitor.wait_for_output("\\x1b]0;x\\x07"), monitor.both());
    QVERIFY2(monitor.out().contains("+CSQ: 23,0\nOK\n"), monitor.both());
    QVERIFY2(!monitor.out().contains("\x1b"), monitor.both());
    monitor.type("AT+CSQ");
    QCOMPARE(device->read_exact(8, wait_ms), QByteArray("AT+CSQ\r\n"));
    // The echo is shown the way received text is.
    QVERIFY2(monitor.wait_for_output("\\x07AT+CSQ\n"), monitor.both());
    monitor.end_input();
    QCOMPARE(monitor.finish(), 0);

    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    // Every line of the log is what was shown, after a date and a time.
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(lines.size() >= 5, qPrintable(text));
    const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "));
    for (const QString& line : lines)
        QVERIFY2(stamp.match(line).hasMatch(), qPrintable(line));
    for (const char* shown : {" +CSQ: 23,0", " OK", "ttyUSB0 state SerialNoError (0)", "\\x07AT+CSQ",
                              "ttyUSB0 state SerialClosed (3)"})
        QVERIFY2(text.contains(QLatin1String(shown)), shown);
}

void test_monitor_cli::send_file_data()
{
    QTest::addColumn<QStringList>("line");
    QTest::addColumn<int>("size");
    QTest::newRow("9600 baud, a second's worth") << QStringList{"9600"} << 1000;
    QTest::newRow("115200 baud, 7E2") << QStringList{"115200", "--data-bits", "7", "--parity", "even", "--stop-bits", "2"}
                                      << 40000;
    QTest::newRow("empty") << QStringList{} << 0;
}

void test_monitor_cli::send_file()
{
    QFETCH(QStringList, line);
    QFETCH(int, size);
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QByteArray bytes;
    for (int i = 0; i < size; ++i)
        bytes += char((i * 7 + i / 256) & 0xFF);
    QFile file(dir.filePath("firmware.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();

    // Piped input ends at once; the monitor stays until the file is sent.
    monitor_process monitor(QStringList{"ttyUSB0", "--send-file", file.fileName()} + line);
    monitor.end_input();
    QCOMPARE(device->read_exact(bytes.size(), wait_ms * 2).toHex(), bytes.toHex());
    QCOMPARE(monitor.finish(), 0);
    QVERIFY2(monitor.out().contains(QStringLiteral("sent the file %1, %2 bytes").arg(file.fileName()).arg(size).toUtf8()),
             monitor.both());
    QCOMPARE(device->read(200), QByteArray());
}

void test_monitor_cli::unreadable_send_file_exits_1()
{
    monitor_process monitor({"ttyUSB0", "--send-file", "/nonexistent/file"});
    QCOMPARE(monitor.finish(), 1);
    QVERIFY2(monitor.err().contains("cannot read /nonexistent/file"), monitor.both());
}

void test_monitor_cli::network_name_reaches_open()
{
    // Not taken for a bad port name: the library decides.
    monitor_process monitor({"tcp://127.0.0.1:9", "--duration", "2"});
    const int code = monitor.finish();
    QVERIFY2(code != 2, monitor.both());
    QVERIFY2(monitor.out().contains("tcp://127.0.0.1:9 opening at 9600 baud"), monitor.both());
}

void test_monitor_cli::lost_port_exits_5()
{
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    monitor_process monitor({"ttyUSB0"});
    QVERIFY2(monitor.wait_for_output("ttyUSB0 state SerialNoError (0)"), monitor.both());
    device->unplug();
    QCOMPARE(monitor.finish(), 5);
    QVERIFY2(monitor.out().contains("ttyUSB0 lost: "), monitor.both());
    QVERIFY2(monitor.err().contains("ttyUSB0 went away"), monitor.both());
}

void test_monitor_cli::reconnect_waits_for_the_port()
{
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    monitor_process monitor({"ttyUSB0", "--reconnect"});
    QVERIFY2(monitor.wait_for_output("ttyUSB0 state SerialNoError (0)"), monitor.both());
    device->unplug();
    QVERIFY2(monitor.wait_for_output("ttyUSB0 lost: "), monitor.both());
    QVERIFY2(monitor.wait_for_output("waiting for the device to come back"), monitor.both());
    QVERIFY2(monitor.wait_for_output("ttyUSB0 unplugged: the system no longer lists the port"), monitor.both());
    // Nothing is claimed sent while the port is away.
    monitor.type_raw("gone");
    QVERIFY(QTest::qWaitFor([&] { return monitor.err().contains("not sent: the port is not open"); }, wait_ms));
    QVERIFY2(!monitor.out().contains("sent 4 bytes"), monitor.both());

    device = plug("ttyUSB0");
    QVERIFY(device);
    QVERIFY2(monitor.wait_for_output("ttyUSB0 plugged in: the system lists the port"), monitor.both());
    QVERIFY2(monitor.wait_for_output("restored: the port is open again"), monitor.both());
    monitor.type_raw("back");
    QCOMPARE(device->read_exact(4, wait_ms), QByteArray("back"));
    monitor.terminate();
    QCOMPARE(monitor.finish(), 0);
}

void test_monitor_cli::flow_control_reaches_the_line_data()
{
    QTest::addColumn<QString>("flow");
    QTest::addColumn<uint>("cflag");
    QTest::addColumn<uint>("iflag");
    QTest::newRow("none") << "none" << 0u << 0u;
    QTest::newRow("hardware") << "hardware" << uint(CRTSCTS) << 0u;
    QTest::newRow("software") << "software" << 0u << uint(IXON | IXOFF);
}

void test_monitor_cli::flow_control_reaches_the_line()
{
    QFETCH(QString, flow);
    QFETCH(uint, cflag);
    QFETCH(uint, iflag);
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    monitor_process monitor({"ttyUSB0", "--flow", flow});
    QVERIFY2(monitor.wait_for_output("ttyUSB0 state SerialNoError (0)"), monitor.both());
    QVERIFY(QTest::qWaitFor([&] {
        const termios tio = line_settings(*device);
        return (tio.c_cflag & CRTSCTS) == cflag && (tio.c_iflag & (IXON | IXOFF)) == iflag;
    }, wait_ms));
    monitor.terminate();
    QCOMPARE(monitor.finish(), 0);
}

VPORT_TEST_MAIN(test_monitor_cli)
#include "test_monitor_cli.moc"
