// SPDX-License-Identifier: MIT
// zrserial-monitor run interactively, on a terminal this test plays the
// user of, against a virtual port this test plays the device of.
#include "user_terminal.h"
#include "vport_rig.h"

#include <QtTest>

#include <csignal>

namespace {

constexpr int wait_ms = 20000;

// Hands back the plugged device, or null when the port cannot be made; the reason then goes out as
// a warning, since a caller's QVERIFY(device) shows no more than the failed expression. QVERIFY
// cannot stand in here, as it returns without a value and so fits void functions alone. The caller
// owns the device and has to keep it for as long as the monitor uses the port.
std::unique_ptr<vport::device> plug(const QString& name)
{
    QString why;
    auto device = vport::plug(name, &why);
    if (!device)
        qWarning("cannot plug %s: %s", qPrintable(name), qPrintable(why));
    return device;
}

// The monitor on the user's terminal, once its port is open and its
// terminal is raw.
struct session
{
    // Starting the program is part of construction, so a test plugs its port before it makes a
    // session. The macro has to be a string literal, because QStringLiteral takes nothing else.
    explicit session(const QStringList& args) : terminal(QStringLiteral(ZRSERIAL_MONITOR_PROGRAM), args) {}

    // Call this before the first type(). Until the terminal is raw, its driver would turn Ctrl-C
    // into SIGINT, hold keys back until Enter and change CR to LF, so keys typed early would test
    // the driver and not the monitor.
    bool ready()
    {
        // The chain stops at the first step that fails, so a program that did not start costs none
        // of the waits after it.
        return terminal.started() && terminal.wait_for_screen("state SerialNoError (0)", wait_ms)
               && terminal.wait_for_raw_mode(wait_ms) && terminal.wait_for_screen("Ctrl-] exits", wait_ms);
    }
    const char* screen() { return terminal.screen().constData(); }

    user_terminal terminal;
};

// The line settings the port was given, as the pseudo-terminal holds them.
termios line_settings(const vport::device& device)
{
    // Zeroed because the result of tcgetattr is not checked: after a failed call the speed reads
    // as B0, which no step of the line settings test expects.
    termios tio = {};
    ::tcgetattr(device.fd(), &tio);
    return tio;
}

// True when ICANON, ECHO, ISIG and ICRNL are set together. A false result therefore means that at
// least one of them is off, not that the terminal is fully raw: with ECHO alone cleared the masked
// value already differs.
bool cooked(const termios& tio)
{
    return (tio.c_lflag & (ICANON | ECHO | ISIG)) == (ICANON | ECHO | ISIG) && (tio.c_iflag & ICRNL);
}

} // namespace

class test_monitor_terminal : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs a slot ending in _data first and then the slot of the same name once for each
    // row; the column names there must match the QFETCH names here.
    void keys_go_as_typed_data();
    void keys_go_as_typed();
    void exit_key_restores_terminal();
    void signals_restore_terminal_data();
    void signals_restore_terminal();
    void text_view_and_echo();
    void menu_changes_settings();
    void menu_sends_a_file_data();
    void menu_sends_a_file();
    void menu_shows_statistics();
    void lines_shown_as_they_change();
    void frame_mode_edits_a_line();
    void menu_changes_line_settings();
    void menu_pulses_dtr_and_rts();
    void menu_sends_hex_bytes_data();
    void menu_sends_hex_bytes();
};

void test_monitor_terminal::keys_go_as_typed_data()
{
    // Added after the port name on the command line. The rows use both spellings, "--eol cr" and
    // "--eol=crlf".
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("sent");

    // Ctrl-C (0x03) is a key for the device here, not a signal.
    const QByteArray typed = QByteArray("AT\r\x03\x7f", 5);
    // Enter arrives from a raw terminal as CR (0x0d) and leaves as LF. Ctrl-C (0x03) and DEL
    // (0x7f) pass through unchanged.
    QTest::newRow("default lf") << QStringList{} << QByteArray("AT\n\x03\x7f", 5);
    QTest::newRow("cr") << QStringList{"--eol", "cr"} << QByteArray("AT\r\x03\x7f", 5);
    // One byte longer than was typed, since Enter becomes two bytes; the length given here also
    // sets how many bytes the test reads from the device.
    QTest::newRow("crlf") << QStringList{"--eol=crlf"} << QByteArray("AT\r\n\x03\x7f", 6);
    // Enter sends nothing at all, so five typed bytes arrive as four.
    QTest::newRow("none") << QStringList{"--eol", "none"} << QByteArray("AT\x03\x7f", 4);
}

// Types the same five bytes for each row and lets the --eol option alone decide what becomes of
// the CR.
void test_monitor_terminal::keys_go_as_typed()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, sent);
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    session monitor(QStringList{"ttyUSB0"} + options);
    QVERIFY2(monitor.ready(), monitor.screen());

    QVERIFY(monitor.terminal.type(QByteArray("AT\r\x03\x7f", 5)));
    // Compared as hex so that a failure prints control bytes readably.
    QCOMPARE(device->read_exact(sent.size(), wait_ms).toHex(' '), sent.toHex(' '));
    // Typing stays raw: nothing went to the device line by line.
    QVERIFY(monitor.terminal.type(QByteArray(1, 0x1d)));
    QCOMPARE(monitor.terminal.wait_for_exit(wait_ms), 0);
    // Read after the program has ended, so this also shows that the exit key itself was not passed
    // on to the device.
    QCOMPARE(device->read(200), QByteArray());
}

void test_monitor_terminal::exit_key_restores_terminal()
{
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    session monitor({"ttyUSB0"});
    QVERIFY2(monitor.ready(), monitor.screen());
    // Keys after the exit key in the same read are not sent.
    QVERIFY(monitor.terminal.type("x\x1dy"));
    QCOMPARE(monitor.terminal.wait_for_exit(wait_ms), 0);
    // Terminal modes belong to the terminal and outlive the program, so a monitor that left
    // without restoring them would still show here as raw.
    QVERIFY(cooked(monitor.terminal.settings()));
    QVERIFY2(monitor.terminal.screen().contains("state SerialClosed (3)"), monitor.screen());
    // Asks for two bytes though one is due: if "y" were sent as well, the result would be "xy".
    // The wait has to run out when things go right, hence one second and not wait_ms.
    QCOMPARE(device->read_exact(2, 1000), QByteArray("x"));
}

void test_monitor_terminal::signals_restore_terminal_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

// Leaving by a signal has to end as the exit key does, with status 0 and the terminal restored.
void test_monitor_terminal::signals_restore_terminal()
{
    QFETCH(int, signal);
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    session monitor({"ttyUSB0"});
    QVERIFY2(monitor.ready(), monitor.screen());
    // Shows that the terminal did leave its cooked state; without this the last check would also
    // pass for a monitor that never changed it.
    QVERIFY(!cooked(monitor.terminal.settings()));
    ::kill(monitor.terminal.pid(), signal);
    QCOMPARE(monitor.terminal.wait_for_exit(wait_ms), 0);
    QVERIFY(cooked(monitor.terminal.settings()));
}

void test_monitor_terminal::text_view_and_echo()
{
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    // Timestamps are off so that the expected text stands on the screen in one piece, with no
    // stamp after a line end.
    session monitor({"ttyUSB0", "--text", "--echo", "--no-timestamps"});
    QVERIFY2(monitor.ready(), monitor.screen());

    // An escape sequence from the device must not reach the terminal as one.
    QVERIFY(device->write("OK\r\n\x1b[2Jdone\t\x01"));
    // CR LF from the device stays a line end, while ESC, tab and 0x01 appear as the visible text
    // \x1b, \t and \x01.
    QVERIFY2(monitor.terminal.wait_for_screen("OK\r\n\\x1b[2Jdone\\t\\x01", wait_ms), monitor.screen());
    QVERIFY2(!monitor.terminal.screen().contains("\x1b[2J"), monitor.screen());

    QVERIFY(monitor.terminal.type("hi\r"));
    QCOMPARE(device->read_exact(3, wait_ms), QByteArray("hi\n"));
    // The echo shows Enter as a line end, although the device got a single LF for it.
    QVERIFY2(monitor.terminal.wait_for_screen("hi\r\n", wait_ms), monitor.screen());
    QVERIFY(monitor.terminal.type("\x1d"));
    QCOMPARE(monitor.terminal.wait_for_exit(wait_ms), 0);
}

void test_monitor_terminal::menu_changes_settings()
{
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    // Starts in text view and with a break length of its own, so that the switch to hex dumps and
    // the "100 ms" in the break message can be told from the defaults.
    session monitor({"ttyUSB0", "--text", "--break-ms", "100"});
    QVERIFY2(monitor.ready(), monitor.screen());
    user_terminal& t = monitor.terminal;

    // Ctrl-T twice sends Ctrl-T itself; Ctrl-T n makes Enter send cr.
    QVERIFY(t.type("\x14\x14\x14n"));
    QVERIFY2(t.wait_for_screen("Enter sends cr", wait_ms), monitor.screen());
    QVERIFY(t.type("a\r"));
    // Expected are 14 61 0d: one Ctrl-T from the doubled key, then "a", then the CR that Enter now
    // sends. The literal is split because "\x14a" would be read as one longer hex escape; the same
    // goes for the menu keys b, d, e and f.
    QCOMPARE(device->read_exact(3, wait_ms).toHex(' '), QByteArray("\x14" "a\r").toHex(' '));

    QVERIFY(t.type("\x14" "e"));
    QVERIFY2(t.wait_for_screen("echo on", wait_ms), monitor.screen());
    QVERIFY(t.type("\x14x"));
    QVERIFY2(t.wait_for_screen("showing hex dumps", wait_ms), monitor.screen());
    QVERIFY(device->write("z"));
    // The bars enclose the text column of a hex dump, so this proves that the view changed and not
    // just its message.
    QVERIFY2(t.wait_for_screen("|z|", wait_ms), monitor.screen());

    QVERIFY(t.type("\x14" "b"));
    QVERIFY2(t.wait_for_screen("break of 100 ms", wait_ms), monitor.screen());
    QVERIFY(t.type("\x14" "d"));
    QVERIFY2(t.wait_for_screen("DTR off", wait_ms), monitor.screen());
    QVERIFY(t.type("\x14r"));
    QVERIFY2(t.wait_for_screen("RTS off", wait_ms), monitor.screen());
    QVERIFY(t.type("\x14" "f"));
    QVERIFY2(t.wait_for_screen("flow control hardware", wait_ms), monitor.screen());
    QVERIFY(t.type("\x14?"));
    QVERIFY(t.type("\x14q"));
    // The answer to q, which is no menu key. It must neither reach the device nor end the monitor,
    // as the steps after it show.
    QVERIFY2(t.wait_for_screen("no such menu key", wait_ms), monitor.screen());
    // No menu key reached the device.
    QCOMPARE(device->read(200), QByteArray());
    QVERIFY(t.type("\x1d"));
    QCOMPARE(t.wait_for_exit(wait_ms), 0);
}

void test_monitor_terminal::menu_sends_a_file_data()
{
    QTest::addColumn<QByteArray>("answer");  // typed after Ctrl-T u; %1 is the file
    QTest::addColumn<QByteArray>("device");  // what the device gets
    QTest::addColumn<QByteArray>("screen");  // what the monitor says

    // Two lines of nine bytes each, which gives the 18 bytes in the messages. The test writes the
    // same text to the file, so change both together.
    const QByteArray file = "line one\nline two\n";
    QTest::newRow("sent") << QByteArray("%1\r") << file << QByteArray("sent the file %1, 18 bytes");
    // The keys after Enter are the device's again, and go at once.
    QTest::newRow("keys after the name") << QByteArray("%1\rAT") << QByteArray("AT") + file
                                         << QByteArray("sent the file %1, 18 bytes");
    QTest::newRow("rubbed out and typed again") << QByteArray("/x\x15%1\r") << file
                                                << QByteArray("sent the file %1, 18 bytes");
    QTest::newRow("Ctrl-C sends none") << QByteArray("%1\x03") << QByteArray() << QByteArray("no file sent");
    // The answer becomes the path of a file that was not made; the message must carry the system's
    // own reason.
    QTest::newRow("no such file") << QByteArray("%1.missing\r") << QByteArray()
                                  << QByteArray("cannot read %1.missing: No such file or directory");
}

void test_monitor_terminal::menu_sends_a_file()
{
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, device);
    QFETCH(QByteArray, screen);
    VPORT_REQUIRE();
    auto port = plug("ttyUSB0");
    QVERIFY(port);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray path = dir.filePath("lines.txt").toUtf8();
    QFile file(QString::fromUtf8(path));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("line one\nline two\n");
    // Closed before the monitor starts, so that the text has left QFile's buffer and the monitor
    // reads the whole file.
    file.close();

    session monitor({"ttyUSB0", "115200"});
    QVERIFY2(monitor.ready(), monitor.screen());
    user_terminal& t = monitor.terminal;
    QVERIFY(t.type("\x14u"));
    QVERIFY2(t.wait_for_screen("send which file?", wait_ms), monitor.screen());
    // The name may be typed once the prompt is up; from then on the keys belong to the answer and
    // not to the device.
    QVERIFY2(t.wait_for_screen("file: ", wait_ms), monitor.screen());
    // The path is put in here because the temporary directory does not exist yet when the rows are
    // built. replace() changes its object, so it works on a copy.
    QVERIFY(t.type(QByteArray(answer).replace("%1", path)));
    QVERIFY2(t.wait_for_screen(QByteArray(screen).replace("%1", path), wait_ms), monitor.screen());
    // Rows that send nothing rely on the silence check below. For the row with keys after the
    // name, one comparison covers the order too: "AT" comes ahead of the file.
    if (!device.isEmpty())
        QCOMPARE(port->read_exact(device.size(), wait_ms), device);
    // Nothing of the question reached the device.
    QCOMPARE(port->read(200), QByteArray());
    QVERIFY(t.type("\x1d"));
    QCOMPARE(t.wait_for_exit(wait_ms), 0);
}

void test_monitor_terminal::menu_shows_statistics()
{
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    session monitor({"ttyUSB0"});
    QVERIFY2(monitor.ready(), monitor.screen());
    user_terminal& t = monitor.terminal;
    QVERIFY(device->write("abcde"));
    QVERIFY2(t.wait_for_screen("recv 5 bytes", wait_ms), monitor.screen());
    QVERIFY(t.type("xyz"));
    // Once the device holds the three bytes, the monitor has written them, which the "3 sent, 0
    // waiting" below builds on.
    QCOMPARE(device->read_exact(3, wait_ms), QByteArray("xyz"));
    QVERIFY(t.type("\x14s"));
    QVERIFY2(t.wait_for_screen("ttyUSB0 statistics", wait_ms), monitor.screen());
    QVERIFY2(t.wait_for_screen("bytes: 5 received, 3 sent, 0 waiting to be sent; 0 sends dropped", wait_ms),
             monitor.screen());
    QVERIFY2(t.wait_for_screen("last error: none", wait_ms), monitor.screen());
    QVERIFY(t.type("\x1d"));
    QCOMPARE(t.wait_for_exit(wait_ms), 0);
}

void test_monitor_terminal::frame_mode_edits_a_line()
{
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    session monitor({"ttyUSB0", "--frame"});
    QVERIFY2(monitor.ready(), monitor.screen());
    // A typo, rubbed out with Backspace, then Enter.
    QVERIFY(monitor.terminal.type("5 0x12349\x7f 0 0 0 0 0 0 0xff\r"));
    // The bytes before the first word end in 4a 05, the checksum and the user byte. The sum is the
    // low byte of 05 + 12 + 34 + ff = 14a. The words follow with the high byte first, so 0x1234
    // goes as 12 34.
    QByteArray frame = QByteArray::fromHex("ca01001414eb4a051234");
    // The six zero words in the middle, two bytes each. With the 10 bytes before and the last word
    // after, the frame has 24 bytes.
    frame += QByteArray(12, '\0');
    frame += QByteArray::fromHex("00ff");
    QCOMPARE(device->read_exact(24, wait_ms).toHex(' '), frame.toHex(' '));
    QVERIFY2(monitor.terminal.wait_for_screen("sent frame user 0x05  data 0x1234", wait_ms), monitor.screen());
    QVERIFY(monitor.terminal.type("\x1d"));
    QCOMPARE(monitor.terminal.wait_for_exit(wait_ms), 0);
}

// Baud rate and stop bits change while the port stays open; a setting the
// port refuses (a pseudo-terminal takes no parity, no terminal of this
// system 1.5 stop bits) is shown and the old settings kept.
void test_monitor_terminal::menu_changes_line_settings()
{
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    session monitor({"ttyUSB0"});
    QVERIFY2(monitor.ready(), monitor.screen());
    user_terminal& t = monitor.terminal;
    // Polls, because the monitor changes the port in its own time. Speed and flags must match in
    // the same reading, and of the flags it looks at parity enable and the second stop bit alone.
    const auto line_has = [&](speed_t speed, tcflag_t flags) {
        return QTest::qWaitFor([&] {
            const termios tio = line_settings(*device);
            return cfgetospeed(&tio) == speed && (tio.c_cflag & (PARENB | CSTOPB)) == flags;
        }, wait_ms);
    };
    struct step
    {
        const char* keys;
        const char* screen; // in order
        const char* then;
        speed_t speed;
        tcflag_t flags;
    };
    // The order matters, as each step starts from the settings the one before left, beginning at
    // the default 9600 baud. In the last step the second minus comes while the first is still
    // being settled and is turned away, so 19200 falls to 9600 and no further.
    const step steps[] = {
        {"\x14+", "line settings asked: 19200 baud, 8 data bits, parity none, 1 stop bits",
         "line settings hold: 19200 baud, 8 data bits, parity none, 1 stop bits", B19200, 0},
        {"\x14o", "1.5 stop bits are not supported",
         "line settings refused; kept 19200 baud, 8 data bits, parity none, 1 stop bits", B19200, 0},
        // 1.5 is not offered again.
        {"\x14o", "line settings asked: 19200 baud, 8 data bits, parity none, 2 stop bits",
         "line settings hold: 19200 baud, 8 data bits, parity none, 2 stop bits", B19200, CSTOPB},
        {"\x14p", "parity 2: ", "line settings refused; kept 19200 baud, 8 data bits, parity none, 2 stop bits",
         B19200, CSTOPB},
        {"\x14-\x14-", "line settings asked are not settled yet",
         "line settings hold: 9600 baud, 8 data bits, parity none, 2 stop bits", B9600, CSTOPB},
    };
    for (const step& s : steps) {
        // Marks the end of the old output. The search from here on makes sure that both messages
        // belong to this step and are not left from an earlier one.
        const qsizetype from = t.screen().size();
        QVERIFY(t.type(s.keys));
        QVERIFY2(t.wait_for_screen(s.screen, wait_ms), monitor.screen());
        QVERIFY2(t.wait_for_screen(s.then, wait_ms), monitor.screen());
        QVERIFY2(t.screen().indexOf(s.screen, from) >= 0 && t.screen().indexOf(s.then, from) >= 0, s.keys);
        // The messages are the monitor's word; this asks the terminal itself, also after a
        // refusal, when the old settings must still be in force.
        QVERIFY2(line_has(s.speed, s.flags), s.then);
    }
    // Still open, still carrying data.
    QVERIFY(t.type("ok"));
    QCOMPARE(device->read_exact(2, wait_ms), QByteArray("ok"));
    QVERIFY(t.type("\x1d"));
    QCOMPARE(t.wait_for_exit(wait_ms), 0);
}

// A pulse turns the line over for --pulse-ms and back; a loop:// port's
// DTR drives its DSR and DCD, its RTS its CTS.
void test_monitor_terminal::menu_pulses_dtr_and_rts()
{
    session monitor({"loop://pulse", "--modem-lines", "--pulse-ms", "300"});
    QVERIFY2(monitor.ready(), monitor.screen());
    user_terminal& t = monitor.terminal;
    // Capital D pulses the line where small d turns it over for good. The literal is split because
    // D is a hex digit; R is not and needs no split.
    QVERIFY(t.type("\x14" "D"));
    QVERIFY2(t.wait_for_screen("DTR off for 300 ms", wait_ms), monitor.screen());
    // DSR and DCD fall with DTR, while CTS stays on because RTS was not touched.
    QVERIFY2(t.wait_for_screen("lines changed: CTS on, DSR off, DCD off, RI off; DTR off, RTS on", wait_ms),
             monitor.screen());
    QVERIFY2(t.wait_for_screen("DTR on again", wait_ms), monitor.screen());
    QVERIFY2(t.wait_for_screen("lines changed: CTS on, DSR on, DCD on, RI off; DTR on, RTS on", wait_ms),
             monitor.screen());
    QVERIFY(t.type("\x14R"));
    QVERIFY2(t.wait_for_screen("RTS off for 300 ms", wait_ms), monitor.screen());
    // The other way round: CTS alone follows RTS, and DTR with its two lines is back on from the
    // first pulse.
    QVERIFY2(t.wait_for_screen("lines changed: CTS off, DSR on, DCD on, RI off; DTR on, RTS off", wait_ms),
             monitor.screen());
    QVERIFY2(t.wait_for_screen("RTS on again", wait_ms), monitor.screen());
    QVERIFY(t.type("\x1d"));
    QCOMPARE(t.wait_for_exit(wait_ms), 0);
}

void test_monitor_terminal::menu_sends_hex_bytes_data()
{
    QTest::addColumn<QByteArray>("answer"); // typed after Ctrl-T w
    QTest::addColumn<QByteArray>("device"); // what the device gets
    QTest::addColumn<QByteArray>("screen"); // what the monitor says
    QTest::newRow("bytes") << QByteArray("01 02 ff\r") << QByteArray::fromHex("0102ff") << QByteArray("sent 3 bytes");
    // Digits run together are taken in pairs, 00 and ca. What follows Enter is typed for the
    // device again and arrives after the bytes.
    QTest::newRow("no spaces, then keys") << QByteArray("00CA\rAT") << QByteArray::fromHex("00ca") + "AT"
                                          << QByteArray("sent 2 bytes");
    // One bad digit stops the whole answer, so the device gets nothing, not even a part.
    QTest::newRow("not hex") << QByteArray("0g\r") << QByteArray() << QByteArray("not sent: ");
    QTest::newRow("Ctrl-C sends none") << QByteArray("01\x03") << QByteArray() << QByteArray("no bytes sent");
}

// Takes the same course as the file question: wait for the prompt, type the answer, compare
// message and device, then make sure that nothing else was sent.
void test_monitor_terminal::menu_sends_hex_bytes()
{
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, device);
    QFETCH(QByteArray, screen);
    VPORT_REQUIRE();
    auto port = plug("ttyUSB0");
    QVERIFY(port);
    session monitor({"ttyUSB0"});
    QVERIFY2(monitor.ready(), monitor.screen());
    user_terminal& t = monitor.terminal;
    QVERIFY(t.type("\x14w"));
    QVERIFY2(t.wait_for_screen("send which bytes?", wait_ms), monitor.screen());
    QVERIFY(t.type(answer));
    QVERIFY2(t.wait_for_screen(screen, wait_ms), monitor.screen());
    if (!device.isEmpty())
        QCOMPARE(port->read_exact(device.size(), wait_ms).toHex(' '), device.toHex(' '));
    QCOMPARE(port->read(200), QByteArray());
    QVERIFY(t.type("\x1d"));
    QCOMPARE(t.wait_for_exit(wait_ms), 0);
}

// The slot defined below this line is found all the same, since Qt Test goes by the declarations
// in the class.
VPORT_TEST_MAIN(test_monitor_terminal)
#include "test_monitor_terminal.moc"

void test_monitor_terminal::lines_shown_as_they_change()
{
    // A loop:// port behaves as a loopback plug: DTR drives DSR and DCD.
    session monitor({"loop://lines", "--modem-lines"});
    QVERIFY2(monitor.ready(), monitor.screen());
    user_terminal& t = monitor.terminal;
    QVERIFY(t.type("\x14l"));
    // The state before any key: DTR and RTS are on from the start, so the lines they drive are on
    // as well, and RI is driven by neither.
    QVERIFY2(t.wait_for_screen("lines: CTS on, DSR on, DCD on, RI off; DTR on, RTS on", wait_ms), monitor.screen());
    QVERIFY(t.type("\x14" "d"));
    // This report comes unasked because of --modem-lines; the one above answers the menu key l and
    // starts with "lines:" instead.
    QVERIFY2(t.wait_for_screen("lines changed: CTS on, DSR off, DCD off, RI off; DTR off, RTS on", wait_ms),
             monitor.screen());
    QVERIFY(t.type("\x1d"));
    QCOMPARE(t.wait_for_exit(wait_ms), 0);
}
