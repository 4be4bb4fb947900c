// SPDX-License-Identifier: MIT
// zrserial-monitor run as a program: exit codes, and sessions against
// virtual ports that this test plays the device of. The monitor inherits
// this process's private /dev, so it sees the ports plugged here.
#include "monitor_process.h"
#include "vport_rig.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSerialPort>
#include <QtTest>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Upper limit for a wait on the device or on the monitor's error output. It bounds a failure and
// does not pace a passing run, because the waits it is given to end as soon as their condition
// holds.
constexpr int wait_ms = 20000;

// The line bytes of the frame with user byte 5, word 0 0x1234 and word 7
// 0x00ff (checksum 0x4a).
QByteArray sample_frame()
{
    // Ten bytes, twelve zeros and two bytes make a frame of 24. Byte 6 is the checksum, byte 7 the
    // user byte, and the eight words follow from byte 8, high byte first. The checksum is the low
    // byte of the sum of the user byte and the word bytes: 0x05 + 0x12 + 0x34 + 0x00 + 0xff =
    // 0x14a, kept as 0x4a. A test that changes a byte from 7 on has to set byte 6 again, or the
    // frame counts as damaged.
    QByteArray frame = QByteArray::fromHex("ca01001414eb4a051234");
    frame += QByteArray(12, '\0');
    frame += QByteArray::fromHex("00ff");
    return frame;
}

// The line settings the port was given, as the pseudo-terminal holds them.
termios line_settings(const vport::device& device)
{
    // The two ends of a Linux pseudo-terminal share one set of line settings, so reading them on
    // the device's descriptor shows what the monitor set on the port. Read them after the monitor
    // reports the port open, as they may not be in place before.
    termios tio = {};
    ::tcgetattr(device.fd(), &tio);
    return tio;
}

// Returns null on failure after logging the reason, because a caller's QVERIFY(device) can tell
// only that the pointer is null. The caller owns the device and keeps it for as long as the
// monitor needs the port.
std::unique_ptr<vport::device> plug(const QString& name)
{
    QString why;
    auto device = vport::plug(name, &why);
    if (!device)
        qWarning("cannot plug %s: %s", qPrintable(name), qPrintable(why));
    return device;
}

// A process's peak resident size (VmHWM) in KiB, 0 once it is gone.
qint64 peak_rss_kib(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // The line looks like "VmHWM:     5120 kB": six characters are cut off, the padding is
    // trimmed, and the part before the next space gives 5120.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    // A process that has ended but is not yet reaped still has a status file, without the memory
    // lines, so it gives 0 here just as a missing file does above.
    return 0;
}

// Control bytes that must never reach the user's terminal raw: C0 but for
// LF, DEL, and the C1 CSI in its UTF-8 form.
bool has_raw_controls(const QByteArray& text)
{
    // The cast matters where char is signed: the UTF-8 byte 0xc3 would be negative there, pass the
    // test for being below 0x20, and make an ordinary accented letter count as a control.
    for (const char c : text)
        if ((uchar(c) < 0x20 && c != '\n') || uchar(c) == 0x7f)
            return true;
    return text.contains("\xc2\x9b");
}

// The real /dev/full, opened before the rig's private /dev hides it (the
// rig makes only null, zero, random, urandom and tty). The private /dev
// gets a link to it through this process's descriptor, which the monitor
// can open too: a bind mount from the namespace left behind is refused.
int g_dev_full = -1;

// Call this after the sandbox is entered, since the link belongs in the private /dev. When
// /dev/full could not be opened beforehand it does nothing, and the tests that name that path skip
// themselves.
void provide_dev_full()
{
    if (g_dev_full < 0 || QFile::exists(QStringLiteral("/dev/full")))
        return;
    // With process 4100 and descriptor 3 the target is /proc/4100/fd/3. The number is spelled out
    // because /proc/self would mean the monitor when the monitor follows the link. The link works
    // for as long as this process lives and keeps the descriptor open.
    const QByteArray target = "/proc/" + QByteArray::number(::getpid()) + "/fd/" + QByteArray::number(g_dev_full);
    ::symlink(target.constData(), "/dev/full");
}

// A file system with no room left, in this test's own mount namespace.
class full_filesystem
{
public:
    // Mounts a 64 KiB tmpfs on a fresh temporary directory and fills it. An early return leaves
    // m_mounted false, which ready() reports and the destructor respects. A new file can still be
    // created on the full tmpfs, as names do not use up its data blocks; writing data to it is
    // what fails.
    full_filesystem()
    {
        if (!m_dir.isValid()
            || ::mount("tmpfs", m_dir.path().toLocal8Bit().constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                       "size=64k,mode=0777")
                   != 0)
            return;
        // Set before the filling starts, so that the destructor unmounts even when the filler file
        // cannot be opened.
        m_mounted = true;
        QFile filler(m_dir.filePath(QStringLiteral("filler")));
        // Unbuffered, so that the lack of room shows in the result of write() itself and the loop
        // below can end on it. A buffered file would accept blocks that never reach the file
        // system.
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return;
        const QByteArray block(4096, 'x');
        // 64 KiB holds at most 16 blocks of 4096 bytes. The first write that is short or fails
        // ends the loop.
        while (filler.write(block) == block.size()) {
        }
    }
    // The unmount has to come before m_dir removes the directory, which cannot be done while it is
    // a mount point; members are destroyed after this body, so the order holds. MNT_DETACH lets
    // the unmount succeed even if a file there is still open.
    ~full_filesystem()
    {
        if (m_mounted)
            ::umount2(m_dir.path().toLocal8Bit().constData(), MNT_DETACH);
    }
    bool ready() const { return m_mounted; }
    QString path(const QString& name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
    bool m_mounted = false;
};

} // namespace

// Runs the monitor as a child process and checks its exit code, its two output streams and the
// bytes that arrive at the device end of a virtual port. A session test plugs a device, starts the
// monitor, and waits for "state SerialNoError (0)" before it looks at line settings or writes from
// the device. It then ends the session through closed input, a signal, a duration or an unplug,
// and calls finish(), which also collects the last output, so checks on complete output belong
// after it. The sandbox that main() enters must be in place before these tests run.
class test_monitor_cli : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs the private slots in the order declared here. A slot named with _data is not a
    // test: it is called first to fill the table, and the test of the same name then runs once for
    // each row.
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
    void unreadable_send_file_exits_1_data();
    void unreadable_send_file_exits_1();
    void send_file_from_a_fifo_data();
    void send_file_from_a_fifo();
    void endless_file_is_read_as_sent_data();
    void endless_file_is_read_as_sent();
    void text_view_shows_utf8_data();
    void text_view_shows_utf8();
    void names_from_outside_are_escaped();
    void failed_writes_exit_1_data();
    void failed_writes_exit_1();
    void network_name_reaches_open();
    // These need the library's port-health events.
    void lost_port_exits_5();
    void reconnect_waits_for_the_port();
    void flow_control_reaches_the_line_data();
    void flow_control_reaches_the_line();
    void request_timeout_counts_from_going_out();
};

// The rows need no plugged port, since the arguments are refused before a port matters. The last
// row gives two options that are each valid alone but exclude each other.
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
    // Standard output stays empty on bad usage, so a caller that pipes it never takes an error
    // text for data.
    QVERIFY2(monitor.out().isEmpty(), monitor.both());
}

void test_monitor_cli::help_lists_exit_codes()
{
    monitor_process monitor({"--help"});
    QCOMPARE(monitor.finish(), 0);
    // The missing text itself is the failure message, so a failed run names what the help lacks.
    for (const char* line : {"Usage: zrserial-monitor PORT", "--demo", "--list", "0  ok", "2  bad usage",
                             "3  unknown port", "4  the port is listed but could not be opened"})
        QVERIFY2(monitor.out().contains(line), line);
}

void test_monitor_cli::unknown_port_exits_3()
{
    VPORT_REQUIRE();
    // One port is plugged although another is asked for: the error message lists the ports there
    // are, and the private /dev makes that list exactly ttyUSB0.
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
    // The holder must stay open until the monitor has finished. It is a local object, so it lets
    // go of the port when the test returns.
    QVERIFY2(holder.open(QIODevice::ReadWrite), qPrintable(holder.errorString()));

    monitor_process monitor({"ttyUSB0"});
    QCOMPARE(monitor.finish(), 4);
    QVERIFY2(monitor.out().contains("ttyUSB0 state SerialOpenFailed (2)"), monitor.both());
    QVERIFY2(monitor.err().contains("cannot open ttyUSB0: another program may hold it"), monitor.both());
    // A failed open is followed by the closed state too, so the state lines end the same way as in
    // a session that worked.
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
    // Names are padded into a column: seven letters and five spaces put both paths at the same
    // place. A longer name is still followed by two spaces, as the test with an escaped name
    // expects.
    QVERIFY2(monitor.out().contains("ttyUSB0     /dev/ttyUSB0"), monitor.both());
    QVERIFY2(monitor.out().contains("ttyACM3     /dev/ttyACM3"), monitor.both());
}

void test_monitor_cli::raw_session()
{
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    // The port is given by its path here, yet the output calls it ttyUSB0. Other tests pass the
    // bare name.
    monitor_process monitor({"/dev/ttyUSB0", "--baud", "115200", "--escapes"});
    QVERIFY2(monitor.wait_for_output("ttyUSB0 state SerialNoError (0)"), monitor.both());
    QVERIFY2(monitor.out().contains("opening at 115200 baud, 8 data bits, parity none, 1 stop bits, raw mode"),
             monitor.both());
    const termios tio = line_settings(*device);
    QCOMPARE(cfgetospeed(&tio), speed_t(B115200));
    QCOMPARE(tio.c_cflag & (PARODD | CSTOPB), tcflag_t(0));

    // The explicit length matches the four bytes of the dump: 68 69 01 ff. The last two are not
    // printable and show as dots in the text column.
    QVERIFY(device->write(QByteArray("hi\x01\xff", 4)));
    QVERIFY2(monitor.wait_for_output("  0000  68 69 01 ff"), monitor.both());
    QVERIFY2(monitor.out().contains("recv 4 bytes"), monitor.both());
    QVERIFY2(monitor.out().contains("|hi..|"), monitor.both());

    // The seven bytes read below are three from the hex: line, none from the refused line, and
    // four from the last: A, T, the CR of the escape and the LF of the line end. The refused line
    // stands between the two good ones, so a byte of it sent by mistake would spoil the
    // comparison.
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
    // This turns word 0 into 0x6634 and leaves the checksum at 0x4a, while the bytes now add up to
    // 0x19e, low byte 0x9e. The frame must be dropped, and the search for the next one must still
    // find the frame after it.
    damaged[8] = 0x66;
    QByteArray second = sample_frame();
    // The user byte goes from 5 to 6, so the checksum goes up by one as well, from 0x4a to 0x4b.
    // Changing one without the other would make this a second damaged frame.
    second[6] = char(0x4b);
    second[7] = 0x06;
    QVERIFY(device->write(QByteArray::fromHex("00ff13") + sample_frame() + damaged + second));
    const QByteArray first_line = "frame user 0x05  data 0x1234 0x0000 0x0000 0x0000 0x0000 0x0000 0x0000 0x00ff  sum 0x4a";
    const QByteArray second_line = "frame user 0x06  data 0x1234 0x0000 0x0000 0x0000 0x0000 0x0000 0x0000 0x00ff  sum 0x4b";
    // The good frame that was written last is awaited first. Once it is shown, the noise and the
    // damaged frame before it have been dealt with, so the check that 0x6634 is absent means
    // something.
    QVERIFY2(monitor.wait_for_output(second_line), monitor.both());
    QVERIFY2(monitor.out().contains(first_line), monitor.both());
    QVERIFY2(!monitor.out().contains("0x6634"), monitor.both());

    // The user byte comes first, then the eight words, in decimal or hex. The monitor adds the
    // header and the checksum, and the result must equal the sample frame byte for byte.
    monitor.type("5 0x1234 0 0 0 0 0 0 0xff");
    QCOMPARE(device->read_exact(24, wait_ms).toHex(' '), sample_frame().toHex(' '));
    QVERIFY2(monitor.wait_for_output("sent " + first_line), monitor.both());
    monitor.type("300");
    // The refusal goes to standard error, which wait_for_output() does not watch, hence the
    // separate wait.
    QVERIFY(QTest::qWaitFor([&] { return monitor.err().contains("not sent: the user byte is 0 to 255"); }, wait_ms));

    // Ctrl-C or a plain kill ends it cleanly too.
    monitor.terminate();
    QCOMPARE(monitor.finish(), 0);
    QVERIFY2(monitor.out().contains("ttyUSB0 state SerialClosed (3)"), monitor.both());
    // Nothing more has reached the device, so the refused line "300" put no frame on the wire.
    QCOMPARE(device->read(200), QByteArray());
}

void test_monitor_cli::demo_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<QByteArrayList>("expected");

    // The typed line names two words out of eight; those left out are sent as zero. The demo also
    // types a line of its own, so two frames are sent and echoed in this row.
    QTest::newRow("frames") << QStringList{"--demo", "--duration", "4"} << QByteArray("1 0x0102 3")
                            << QByteArrayList{
                                   "opening at 9600 baud, 8 data bits, parity none, 1 stop bits, frame mode",
                                   "sent frame user 0x01  data 0x0102 0x0003 0x0000",
                                   "frame user 0x01  data 0x0102 0x0003 0x0000",
                                   "demo: typing \"7 1 2 3 4 5 6 7 8\"",
                                   "sent frame user 0x07  data 0x0001 0x0002 0x0003 0x0004 0x0005 0x0006 0x0007 0x0008",
                               };
    // With --eol none the typed "abc" stays three bytes. In raw mode the frames that the demo
    // device sends are not decoded, so their leading bytes are looked for in the hex dump.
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
    // A machine where the demo cannot run skips the test, but under CI the same condition fails
    // it, so that the test cannot drop out there unnoticed.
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

    // The captures are, in order, the good frames sent, the damaged ones, the bytes echoed, and
    // what the monitor received with its unit. The unit tells the two modes apart below.
    const QRegularExpression summary(QStringLiteral(
        "demo: the device sent (\\d+) frames, (\\d+) more with a wrong checksum .* noise bytes, and echoed (\\d+) "
        "bytes; the monitor got (\\d+) (frames|bytes)"));
    const QRegularExpressionMatch m = summary.match(QString::fromUtf8(out));
    QVERIFY2(m.hasMatch(), monitor.both());
    const int good = m.captured(1).toInt();
    const int damaged = m.captured(2).toInt();
    const int echoed = m.captured(3).toInt();
    const int got = m.captured(4).toInt();
    // Lower limits on what the device sent, so that the comparisons below do not pass on a demo
    // that hardly ran.
    QVERIFY2(good >= 8 && damaged >= 1, monitor.both());
    if (m.captured(5) == QLatin1String("frames")) {
        // The damaged frames are marked 0xdead and must never be shown.
        QVERIFY2(!out.contains("data 0xdead"), monitor.both());
        // Two frames of 24 bytes come back: the one this test typed and the one the demo typed.
        QCOMPARE(echoed, 2 * 24);
        // Every good frame and both echoes, but for one still on its way.
        QVERIFY2(got <= good + 2 && got >= good + 1, monitor.both());
        // A received frame has the port's name directly before "frame user"; a sent one has "sent"
        // in between and is not counted. With 10 good frames the count is therefore 11 or 12.
        QCOMPARE(out.count("ttyUSB0 frame user"), got);
    } else {
        // "abc" is three bytes and "hello" with CR and LF is seven.
        QCOMPARE(echoed, 3 + 7);
        // The received count is in bytes here and a frame has 24, so with 8 good frames at least
        // 168 bytes must have arrived. One frame is allowed for as still on its way.
        QVERIFY2(got >= (good - 1) * 24, monitor.both());
    }
}

void test_monitor_cli::version()
{
    monitor_process monitor({"--version"});
    QCOMPARE(monitor.finish(), 0);
    // Anchored at both ends: the version line must be the whole of standard output, so that a
    // script can read it as it is.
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
    // With the 20 bytes above this makes 276. Among them are the codes for Ctrl-C, Ctrl-D, XON and
    // XOFF, which a terminal line outside raw mode would act on instead of passing through.
    for (int i = 0; i < 256; ++i)
        bytes += char(i);
    monitor.type_raw(bytes);
    // The input closes right behind the bytes, so the monitor has to send what it has already read
    // before it ends.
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
    // The speed stands as a bare second argument here instead of after --baud. A pseudo-terminal
    // has no modem lines, so DTR and RTS can be checked only in what the monitor announces.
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
    // Two complete lines and a tail without a line end. The tail must be shown without waiting for
    // the rest of its line, and its ESC and BEL must appear as escapes.
    QVERIFY(device->write("+CSQ: 23,0\r\nOK\r\n\x1b]0;x\x07"));
    QVERIFY2(monitor.wait_for_output("\\x1b]0;x\\x07"), monitor.both());
    // Each line received is stamped, as event lines are.
    QVERIFY2(QRegularExpression(QStringLiteral("\n\\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\+CSQ: 23,0\n"
                                               "\\d\\d:\\d\\d:\\d\\d\\.\\d{3} OK\n"))
                 .match(QString::fromUtf8(monitor.out()))
                 .hasMatch(),
             monitor.both());
    QVERIFY2(!monitor.out().contains("\x1b"), monitor.both());
    monitor.type("AT+CSQ");
    // Six characters and the CR LF of --eol crlf make eight bytes.
    QCOMPARE(device->read_exact(8, wait_ms), QByteArray("AT+CSQ\r\n"));
    // The echo is shown the way received text is.
    QVERIFY2(monitor.wait_for_output("\\x07AT+CSQ\n"), monitor.both());
    monitor.end_input();
    QCOMPARE(monitor.finish(), 0);

    // The log is read after finish(), when the monitor has closed it and its last lines are in the
    // file.
    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    // Every line of the log is what was shown, after a date and a time.
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // At least the opening line, the open state, the two received lines and the closed state are
    // expected, so a log that is empty or cut short fails here and does not slip through the loop
    // below.
    QVERIFY2(lines.size() >= 5, qPrintable(text));
    const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "));
    for (const QString& line : lines)
        QVERIFY2(stamp.match(line).hasMatch(), qPrintable(line));
    // The leading space in the first two texts is the one that ends the stamp, so they match only
    // where the received text starts right after it.
    for (const char* shown : {" +CSQ: 23,0", " OK", "ttyUSB0 state SerialNoError (0)", "\\x07AT+CSQ",
                              "ttyUSB0 state SerialClosed (3)"})
        QVERIFY2(text.contains(QLatin1String(shown)), shown);
}

void test_monitor_cli::send_file_data()
{
    QTest::addColumn<QStringList>("line");
    QTest::addColumn<int>("size");
    // A byte without parity takes 10 bits on the line, so 9600 baud carries 960 bytes a second and
    // 1000 bytes take just over one. With 7E2 a byte takes 11 bits, and 40000 bytes at 115200 baud
    // take about 3.8 seconds.
    QTest::newRow("9600 baud, a second's worth") << QStringList{"9600"} << 1000;
    QTest::newRow("115200 baud, 7E2") << QStringList{"115200", "--data-bits", "7", "--parity", "even", "--stop-bits", "2"}
                                      << 40000;
    // An empty file is no error: the monitor still reports it as sent, with 0 bytes.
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
    // Each run of 256 bytes holds every value once, and the next run starts one higher: byte 0 is
    // 0, byte 256 is 1. A block that is lost, repeated or swapped therefore shows. Values above
    // 0x7f survive the row with 7 data bits because a pseudo-terminal carries 8 regardless.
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
    // Nothing follows the file: no line end is added and no part is sent twice.
    QCOMPARE(device->read(200), QByteArray());
}

void test_monitor_cli::unreadable_send_file_exits_1_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("words");
    QTest::newRow("no such file") << "/nonexistent/file" << QByteArray("No such file or directory");
    QTest::newRow("a directory") << "/" << QByteArray("Is a directory");
}

void test_monitor_cli::unreadable_send_file_exits_1()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, words);
    // No port is plugged, yet the exit code is 1 and not the 3 of an unknown port, so the file's
    // error must be the one reported.
    monitor_process monitor({"ttyUSB0", "--send-file", path});
    QCOMPARE(monitor.finish(), 1);
    QVERIFY2(monitor.err().contains("cannot read " + path.toUtf8() + ": " + words), monitor.both());
}

void test_monitor_cli::send_file_from_a_fifo_data()
{
    QTest::addColumn<bool>("writer");
    QTest::newRow("nobody writes: ends at its duration") << false;
    QTest::newRow("a writer comes, writes and goes") << true;
}

void test_monitor_cli::send_file_from_a_fifo()
{
    QFETCH(bool, writer);
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString fifo = dir.filePath("fifo");
    // Opening a FIFO for reading normally blocks until a writer comes. The monitor must not wait
    // in that call, or its port would stay unopened and its duration would never run out.
    QVERIFY(::mkfifo(fifo.toLocal8Bit().constData(), 0600) == 0);

    QStringList args{"ttyUSB0", "115200", "--send-file", fifo};
    // Without a writer the file never ends, so this row needs a time limit. The other row ends by
    // itself when the writer closes.
    if (!writer)
        args << "--duration" << "2";
    monitor_process monitor(args);
    monitor.end_input();
    QVERIFY2(monitor.wait_for_output("ttyUSB0 state SerialNoError (0)"), monitor.both());
    if (!writer) {
        // The loop runs while the FIFO waits: the duration ends the monitor.
        QCOMPARE(monitor.finish(), 0);
        QVERIFY2(monitor.out().contains("stopped sending the file " + fifo.toUtf8() + " after 0 bytes"),
                 monitor.both());
        QVERIFY2(monitor.out().contains("ttyUSB0 state SerialClosed (3)"), monitor.both());
        return;
    }
    QByteArray bytes;
    for (int i = 0; i < 5000; ++i)
        bytes += char(i * 13);
    {
        // The monitor holds the reading end already, so this does not wait.
        QFile in(fifo);
        // Unbuffered, so each write reaches the FIFO at once. With a buffer the first 1000 bytes
        // could stay in this process while the test waits for them at the device.
        QVERIFY(in.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        QCOMPARE(in.write(bytes.left(1000)), qint64(1000));
        // These bytes are read at the device while the writer is still open, which shows that the
        // monitor passes data on as it comes and does not first collect the whole file.
        QCOMPARE(device->read_exact(1000, wait_ms).toHex(), bytes.left(1000).toHex());
        // The remaining 4000 bytes fit into a Linux pipe's default buffer, so this write does not
        // wait for the monitor. The end of the block closes the FIFO.
        QCOMPARE(in.write(bytes.mid(1000)), qint64(bytes.size() - 1000));
    }
    // The writer closed: that is the end of the file.
    QCOMPARE(device->read_exact(bytes.size() - 1000, wait_ms).toHex(), bytes.mid(1000).toHex());
    QCOMPARE(monitor.finish(), 0);
    QVERIFY2(monitor.out().contains(QStringLiteral("sent the file %1, %2 bytes").arg(fifo).arg(bytes.size()).toUtf8()),
             monitor.both());
}

void test_monitor_cli::endless_file_is_read_as_sent_data()
{
    QTest::addColumn<QString>("baud");
    QTest::addColumn<bool>("device_reads");
    QTest::newRow("9600 baud, the device reads") << "9600" << true;
    // Paced for a line this fast, the monitor would hand over 50 MB a
    // second; the device reads nothing, so only the port's queue holds it back.
    QTest::newRow("a fast line that takes nothing") << "2000000000" << false;
}

void test_monitor_cli::endless_file_is_read_as_sent()
{
    QFETCH(QString, baud);
    QFETCH(bool, device_reads);
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    // /dev/zero never ends, so the session can end only through its duration.
    monitor_process monitor({"ttyUSB0", baud, "--send-file", "/dev/zero", "--duration", "2"});
    monitor.end_input();
    QByteArray got;
    qint64 peak_kib = 0;
    // The loop runs meanwhile, so that the test sees the monitor end.
    QElapsedTimer clock;
    clock.start();
    while (monitor.running() && clock.elapsed() < wait_ms) {
        // The kernel's figure never falls while the process lives, but the helper gives 0 once it
        // is gone. Taking the maximum keeps the last real value.
        peak_kib = qMax(peak_kib, peak_rss_kib(monitor.pid()));
        // Runs the event loop, without which QProcess would not notice the child's exit and
        // running() would stay true until the time limit.
        QTest::qWait(50);
        if (device_reads)
            got += device->read(1);
    }
    QCOMPARE(monitor.finish(), 0);
    const QRegularExpression stopped(QStringLiteral("stopped sending the file /dev/zero after (\\d+) bytes"));
    const QRegularExpressionMatch m = stopped.match(QString::fromUtf8(monitor.out()));
    QVERIFY2(m.hasMatch(), monitor.both());
    const qint64 handed_over = m.captured(1).toLongLong();
    QVERIFY2(handed_over > 0, monitor.both());
    // Read as it is sent: a few MiB at most, where reading it whole took 2 GiB.
    qInfo("peak resident size of the monitor: %lld KiB, %lld bytes handed over", peak_kib, handed_over);
    // The limit is 512 MiB in KiB: wide enough for differences between machines, and still a
    // quarter of what holding 2 GiB would take.
    QVERIFY2(peak_kib < 512 * 1024, qPrintable(QStringLiteral("peak %1 KiB").arg(peak_kib)));
    if (device_reads) {
        got += device->read(200);
        QVERIFY2(!got.isEmpty() && got.count('\0') == got.size(), got.toHex().left(200).constData());
        // The device may have fewer bytes than the monitor handed over, since some can still be
        // queued when the port closes. It can never have more.
        QVERIFY2(got.size() <= handed_over, qPrintable(QStringLiteral("%1 > %2").arg(got.size()).arg(handed_over)));
    }
}

void test_monitor_cli::text_view_shows_utf8_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("shown"); // a regular expression

    // The expected text is a regular expression inside a C++ literal, so a backslash on the screen
    // takes four here: the literal halves them to two, and the expression reads those as one.
    const QString stamp = QStringLiteral("\\d\\d:\\d\\d:\\d\\d\\.\\d{3} ");
    QTest::newRow("UTF-8 terminal") << "C.UTF-8" << QStringList{}
                                    << stamp + QString::fromUtf8("caf\u00e9 \\\\xc2\\\\x9b2J\n") + stamp
                                           + QStringLiteral("\\\\x1b\\[0m ok\n");
    // The accented letter cannot be shown in this locale, so its two bytes appear as escapes. The
    // CSI is escaped in the UTF-8 rows too, although it is valid UTF-8.
    QTest::newRow("8-bit terminal") << "C" << QStringList{}
                                    << stamp + QStringLiteral("caf\\\\xc3\\\\xa9 \\\\xc2\\\\x9b2J\n") + stamp
                                           + QStringLiteral("\\\\x1b\\[0m ok\n");
    QTest::newRow("no timestamps") << "C.UTF-8" << QStringList{"--no-timestamps"}
                                   << QString::fromUtf8("\ncaf\u00e9 \\\\xc2\\\\x9b2J\n\\\\x1b\\[0m ok\n");
}

void test_monitor_cli::text_view_shows_utf8()
{
    QFETCH(QString, locale);
    QFETCH(QStringList, options);
    QFETCH(QString, shown);
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    start_with how;
    how.locale = locale;
    monitor_process monitor(QStringList{"ttyUSB0", "--text"} + options, how);
    QVERIFY2(monitor.wait_for_output("ttyUSB0 state SerialNoError (0)"), monitor.both());
    // A character cut between two writes, a C1 CSI, and ESC.
    QVERIFY(device->write("caf\xc3"));
    // Gives the monitor time to read the first half of the letter alone. Without the pause both
    // writes could arrive together and the cut would not be tested.
    QTest::qWait(100);
    // The literal is split after \x9b because the following 2 would otherwise be read as another
    // digit of the escape.
    QVERIFY(device->write("\xa9 \xc2\x9b" "2J\n\x1b[0m ok\n"));
    QVERIFY2(monitor.wait_for_output(" ok\n"), monitor.both());
    monitor.end_input();
    QCOMPARE(monitor.finish(), 0);
    const QString out = QString::fromUtf8(monitor.out());
    QVERIFY2(QRegularExpression(shown).match(out).hasMatch(), qPrintable(shown + "\n" + out));
    QVERIFY2(!has_raw_controls(monitor.out()), monitor.both());
}

void test_monitor_cli::names_from_outside_are_escaped()
{
    VPORT_REQUIRE();
    // A name that the system lists, with control sequences in it.
    const QString name = QStringLiteral("ttyUSB\x1b]0;owned\x07");
    auto device = plug(name);
    QVERIFY(device);
    {
        monitor_process list({"--list"});
        QCOMPARE(list.finish(), 0);
        QVERIFY2(list.out().contains("ttyUSB\\x1b]0;owned\\x07  /dev/ttyUSB\\x1b]0;owned\\x07"), list.both());
        QVERIFY2(!has_raw_controls(list.out()), list.both());
    }
    {
        monitor_process unknown({"ttyUSB9\x1b[2J\x07"});
        QCOMPARE(unknown.finish(), 3);
        QVERIFY2(unknown.err().contains("no port named \"ttyUSB9\\x1b[2J"), unknown.both());
        QVERIFY2(unknown.err().contains("it lists ttyUSB\\x1b]0;owned\\x07"), unknown.both());
        QVERIFY2(!has_raw_controls(unknown.out() + unknown.err()), unknown.both());
    }
    {
        monitor_process session({name, "--duration", "1"});
        QCOMPARE(session.finish(), 0);
        QVERIFY2(session.out().contains("ttyUSB\\x1b]0;owned\\x07 state SerialNoError (0)"), session.both());
        QVERIFY2(!has_raw_controls(session.out() + session.err()), session.both());
    }
    {
        monitor_process usage({"ttyUSB0", "--parity", "\x1b[2J"});
        QCOMPARE(usage.finish(), 2);
        QVERIFY2(usage.err().contains("not \"\\x1b[2J\""), usage.both());
        QVERIFY2(!has_raw_controls(usage.err()), usage.both());
    }
}

void test_monitor_cli::failed_writes_exit_1_data()
{
    // Either a path to write to, or empty for a file on the full tmpfs that the test mounts
    // itself.
    QTest::addColumn<QString>("where");  // "full", or a file on a full file system
    QTest::addColumn<bool>("log");       // the log fails, else standard output
    QTest::addColumn<QStringList>("args");

    QTest::newRow("log on /dev/full") << "/dev/full" << true << QStringList{"ttyUSB0"};
    QTest::newRow("log on a full file system") << "" << true << QStringList{"ttyUSB0", "--text"};
    QTest::newRow("screen on /dev/full") << "/dev/full" << false << QStringList{"ttyUSB0"};
    QTest::newRow("screen on a full file system") << "" << false << QStringList{"ttyUSB0"};
    QTest::newRow("port list on /dev/full") << "/dev/full" << false << QStringList{"--list"};
}

void test_monitor_cli::failed_writes_exit_1()
{
    QFETCH(QString, where);
    QFETCH(bool, log);
    QFETCH(QStringList, args);
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    // Declared before the monitor and so destroyed after it: the child has ended by the time the
    // file system is unmounted.
    full_filesystem full;
    QString path = where;
    if (path.isEmpty()) {
        QVERIFY2(full.ready(), "cannot mount a small tmpfs");
        path = full.path(QStringLiteral("out"));
    } else if (!QFile::exists(path)) {
        QSKIP("no /dev/full to bind into the private /dev");
    }
    start_with how;
    if (log)
        args << "--log" << path;
    else
        how.stdout_file = path;
    monitor_process monitor(args, how);
    if (log) {
        // The session goes on, and says what the log lost once.
        QVERIFY2(monitor.wait_for_output("ttyUSB0 state SerialNoError (0)"), monitor.both());
        // Received text gives the log something to write. It must still appear on the screen,
        // because a failed log does not stop the session and shows only in the message and the
        // exit code.
        QVERIFY(device->write("hello\n"));
        QVERIFY2(monitor.wait_for_output("hello"), monitor.both());
        monitor.end_input();
    }
    QCOMPARE(monitor.finish(), 1);
    const QByteArray said = log ? "cannot write the log " + path.toUtf8() + ": No space left on device"
                                : QByteArray("cannot write to standard output: No space left on device");
    QVERIFY2(monitor.err().contains(said), monitor.both());
    // Several lines fail to reach the log in one session, but the message must come once, which
    // contains() alone would not tell.
    QCOMPARE(monitor.err().count(said), 1);
    if (log) {
        QVERIFY2(monitor.out().contains("ttyUSB0 state SerialClosed (3)"), monitor.both());
        // The file could be created but holds nothing. This is checked only on the tmpfs, as
        // /dev/full is a device and its size says nothing.
        if (where.isEmpty())
            QCOMPARE(QFileInfo(path).size(), qint64(0));
    } else if (args.first() != QLatin1String("--list")) {
        // Nobody sees the screen: the monitor ends before it opens the port.
        QVERIFY2(!monitor.err().contains("SerialNoError"), monitor.both());
    }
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
    // Without --reconnect the loss of the port ends the monitor by itself, with a code of its own.
    // The input is still open at this point, so the end cannot come from there.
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
    // Waiting for the unplugged event before typing and plugging again makes sure the monitor has
    // seen the port leave the list, so the later plugged-in event is a real change.
    QVERIFY2(monitor.wait_for_output("ttyUSB0 unplugged: the system no longer lists the port"), monitor.both());
    // Nothing is claimed sent while the port is away.
    monitor.type_raw("gone");
    QVERIFY(QTest::qWaitFor([&] { return monitor.err().contains("not sent: the port is not open"); }, wait_ms));
    QVERIFY2(!monitor.out().contains("sent 4 bytes"), monitor.both());

    // A new device under the old name. The monitor has to open it afresh, as what it held belonged
    // to the unplugged one.
    device = plug("ttyUSB0");
    QVERIFY(device);
    QVERIFY2(monitor.wait_for_output("ttyUSB0 plugged in: the system lists the port"), monitor.both());
    QVERIFY2(monitor.wait_for_output("restored: the port is open again"), monitor.both());
    monitor.type_raw("back");
    // The first four bytes on the new device must be "back". If "gone" had been kept in a queue
    // and sent after the reconnect, it would arrive here instead.
    QCOMPARE(device->read_exact(4, wait_ms), QByteArray("back"));
    monitor.terminate();
    QCOMPARE(monitor.finish(), 0);
}

void test_monitor_cli::flow_control_reaches_the_line_data()
{
    QTest::addColumn<QString>("flow");
    QTest::addColumn<uint>("cflag");
    QTest::addColumn<uint>("iflag");
    // Each row states both flag words, so choosing one kind of flow control must also leave the
    // bits of the other kind clear.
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
    // Polls until both flag groups match instead of reading them once, so settings that are
    // applied a little after the open report do not fail the test.
    QVERIFY(QTest::qWaitFor([&] {
        const termios tio = line_settings(*device);
        return (tio.c_cflag & CRTSCTS) == cflag && (tio.c_iflag & (IXON | IXOFF)) == iflag;
    }, wait_ms));
    monitor.terminate();
    QCOMPARE(monitor.finish(), 0);
}

// --request-timeout sets the wait; a request queued behind another is
// timed from when it went out, not from when it was typed.
void test_monitor_cli::request_timeout_counts_from_going_out()
{
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    monitor_process monitor({"ttyUSB0", "--lines", "--request", "--request-timeout", "1500"});
    QVERIFY2(monitor.wait_for_output("ttyUSB0 state SerialNoError (0)"), monitor.both());
    // The device reads this request and leaves it unanswered, so request 1 runs into the limit.
    // The numbers go on from there: A is request 2 and B is request 3.
    monitor.type("PING");
    QCOMPARE(device->read_exact(5, wait_ms), QByteArray("PING\n"));
    QVERIFY2(monitor.wait_for_output("request 1: no reply within 1500 ms"), monitor.both());

    monitor.type("A");
    monitor.type("B");
    QCOMPARE(device->read_exact(2, wait_ms), QByteArray("A\n"));
    // 700 ms is well inside the limit of 1500, so A does not time out, yet it is long enough to
    // stand out in B's figure if B were timed from when it was typed.
    QTest::qWait(700);
    QVERIFY(device->write("a\n"));
    // B arrives at the device only after the reply to A, as one request is out at a time.
    QCOMPARE(device->read_exact(2, wait_ms), QByteArray("B\n"));
    QVERIFY(device->write("b\n"));
    QVERIFY2(monitor.wait_for_output("reply 3 after "), monitor.both());
    monitor.end_input();
    QCOMPARE(monitor.finish(), 0);
    const QRegularExpression after(QStringLiteral("reply (\\d) after ([0-9.]+) ms"));
    QMap<int, double> latency;
    // Collects the time by request number: "reply 2 after 702.5 ms" becomes latency[2] = 702.5,
    // and B's time must then be below 302.5. The figures come from the monitor's output, so delays
    // in this test's own loop are not added to them.
    for (auto it = after.globalMatch(QString::fromUtf8(monitor.out())); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        latency[m.captured(1).toInt()] = m.captured(2).toDouble();
    }
    QVERIFY2(latency.contains(2) && latency.contains(3), monitor.both());
    // B waited behind A for 700 ms; none of that is B's, which the device
    // answered at once.
    QVERIFY2(latency[2] >= 700 && latency[3] < latency[2] - 400, monitor.both());
}

// Written out in place of Qt's macro because the sandbox has to be set up before the tests run and
// before a child process is started, as the children inherit the private /dev.
int main(int argc, char** argv)
{
    // If this fails, g_dev_full is -1 and no link is made. O_CLOEXEC keeps the descriptor out of
    // the monitors, which reach the device through the link instead.
    g_dev_full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    vport::enter_sandbox();
    provide_dev_full();
    QCoreApplication app(argc, argv);
    test_monitor_cli tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}
#include "test_monitor_cli.moc"
