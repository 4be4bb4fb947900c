// SPDX-License-Identifier: MIT
// The monitor's command line, the lines it sends and the text it prints.
#include "dump_format.h"
#include "monitor_options.h"
#include "terminal_keys.h"
#include "typed_line.h"

#include <QSerialPort>
#include <QtTest>

// Checks the monitor's parsers, key readers and formatters by calling them directly, with no port
// opened and no program started. Most slots come in pairs, a table of rows and a test that runs
// once for each. Readers that keep state between calls get their input in pieces, as separate
// reads would deliver it, because a key, a character or a line end may be split between two of
// them.
class test_monitor_text : public QObject
{
    Q_OBJECT

private slots:
    void options_accepted_data();
    void options_accepted();
    void message_options_data();
    void message_options();
    void options_rejected_data();
    void options_rejected();
    void help_and_list();

    void raw_lines_data();
    void raw_lines();
    void frame_lines_data();
    void frame_lines();

    void hex_dump_layout();
    void frame_text_and_sum();

    void sending_options_data();
    void sending_options();
    void tls_options_data();
    void tls_options();
    void file_pacing_data();
    void file_pacing();

    void keys_data();
    void keys();
    void keys_stop_after_a_menu_command();
    void line_editing_data();
    void line_editing();
    void answer_prompt_data();
    void answer_prompt();

    void text_view_escapes_data();
    void text_view_escapes();
    void shown_text_escapes_controls_data();
    void shown_text_escapes_controls();
    void stamp_lines_data();
    void stamp_lines();
    void log_stamps_every_line();
    void stats_lines_show_every_counter();
    void port_lines();
};

void test_monitor_text::options_accepted_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("frame_mode");
    QTest::addColumn<int>("baud");
    // The enum settings are held as plain int here and in monitor_options, so the rows cast the
    // QSerialPort values.
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("data_bits");
    QTest::addColumn<int>("stop_bits");
    QTest::addColumn<int>("duration_ms");

    // A port name alone must be enough; the other values in this row are the defaults that later
    // rows count on.
    QTest::newRow("defaults") << QStringList{"ttyUSB0"} << "ttyUSB0" << false << 9600
                              << int(QSerialPort::NoParity) << 8 << int(QSerialPort::OneStop) << 0;
    // Stop bits are typed as 1.5 but stored as Qt's enum value, which is not the number typed.
    QTest::newRow("all settings, device path")
        << QStringList{"/dev/ttyACM1", "--baud", "115200", "--parity", "even", "--data-bits", "7",
                       "--stop-bits", "1.5", "--frame"}
        << "/dev/ttyACM1" << true << 115200 << int(QSerialPort::EvenParity) << 7
        << int(QSerialPort::OneAndHalfStop) << 0;
    // Durations are given in seconds and kept in milliseconds, so 2.5 becomes 2500. Options may
    // stand on both sides of the port.
    QTest::newRow("name=value, port in the middle")
        << QStringList{"--baud=57600", "ttyS0", "--parity=mark", "--stop-bits=2", "--duration", "2.5"}
        << "ttyS0" << false << 57600 << int(QSerialPort::MarkParity) << 8 << int(QSerialPort::TwoStop)
        << 2500;
    QTest::newRow("odd, 5 bits") << QStringList{"x", "--parity", "odd", "--data-bits", "5"} << "x" << false
                                 << 9600 << int(QSerialPort::OddParity) << 5 << 1 << 0;
    QTest::newRow("space") << QStringList{"x", "--parity", "space", "--raw"} << "x" << false << 9600
                           << int(QSerialPort::SpaceParity) << 8 << 1 << 0;
    // --demo brings a port name and frame mode with it, so it is complete without any other word.
    QTest::newRow("demo: frames, its own port") << QStringList{"--demo"} << demo_port_name() << true << 9600
                                                << 0 << 8 << 1 << 0;
    // What the user gives outranks both of the demo's defaults: --raw ends frame mode and the name
    // replaces the demo's port.
    QTest::newRow("demo raw, named port") << QStringList{"--demo", "--raw", "ttyACM7"} << "ttyACM7" << false
                                          << 9600 << 0 << 8 << 1 << 0;
    // 0.0001 s is a tenth of a millisecond. Cut to 0 it would look the same as no --duration at
    // all, so it has to become 1.
    QTest::newRow("short duration rounds up") << QStringList{"x", "--duration=0.0001"} << "x" << false << 9600
                                              << 0 << 8 << 1 << 1;
}

void test_monitor_text::options_accepted()
{
    QFETCH(QStringList, args);
    const parsed_options parsed = parse_options(args);
    // Checked before the values, because a rejected command line would otherwise show up as a
    // puzzling mismatch in one of them.
    QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
    const monitor_options& o = parsed.options;
    QCOMPARE(int(o.what), int(monitor_options::action::run));
    QTEST(o.port, "port");
    QTEST(o.frame_mode, "frame_mode");
    QTEST(o.baud_rate, "baud");
    QTEST(o.parity, "parity");
    QTEST(o.data_bits, "data_bits");
    QTEST(o.stop_bits, "stop_bits");
    QTEST(o.duration_ms, "duration_ms");
}

void test_monitor_text::message_options_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("delimiter");
    QTest::addColumn<int>("gap_us");
    QTest::addColumn<bool>("request");
    const int lines = int(zr_framing_kind::lines);
    // The word after --lines is no delimiter, so it has to be left for the port and the delimiter
    // stays at LF.
    QTest::newRow("lines, default delimiter, port after")
        << QStringList{"--lines", "ttyUSB0"} << "ttyUSB0" << lines << QByteArray("\n") << 0 << false;
    QTest::newRow("lines crlf") << QStringList{"x", "--lines", "crlf"} << "x" << lines << QByteArray("\r\n") << 0 << false;
    // Here the next word is a delimiter and is used up by --lines; x, which follows, is the port.
    QTest::newRow("lines cr, request") << QStringList{"--request", "--lines", "cr", "x"} << "x" << lines
                                       << QByteArray("\r") << 0 << true;
    // The program sees the text \x03\r with its backslashes and turns it into two bytes, 0x03 and
    // CR.
    QTest::newRow("lines with escapes") << QStringList{"x", "--lines=\\x03\\r"} << "x" << lines
                                        << QByteArray("\x03\r") << 0 << false;
    // Framings that use no delimiter keep the default one in the options, hence the LF in these
    // rows.
    QTest::newRow("slip") << QStringList{"x", "--slip"} << "x" << int(zr_framing_kind::slip) << QByteArray("\n") << 0
                          << false;
    QTest::newRow("cobs, request") << QStringList{"x", "--cobs", "--request"} << "x" << int(zr_framing_kind::cobs)
                                   << QByteArray("\n") << 0 << true;
    QTest::newRow("idle gap") << QStringList{"x", "--idle-gap", "1750"} << "x" << int(zr_framing_kind::idle_gap)
                              << QByteArray("\n") << 1750 << false;
    // A gap of 0 is accepted, unlike -1 among the rejected rows. Choosing a framing also takes the
    // demo out of its frame mode, without --raw.
    QTest::newRow("idle gap 0, demo raw") << QStringList{"--demo", "--idle-gap=0"} << "ttyUSB0"
                                          << int(zr_framing_kind::idle_gap) << QByteArray("\n") << 0 << false;
}

// Message options pick the framing; --lines takes a delimiter only when the
// next word is one.
void test_monitor_text::message_options()
{
    QFETCH(QStringList, args);
    const parsed_options parsed = parse_options(args);
    QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
    const monitor_options& o = parsed.options;
    QTEST(o.port, "port");
    // Holds for the rows with --demo too: messages and frame mode exclude each other.
    QVERIFY(!o.frame_mode);
    QTEST(int(o.framing.kind), "kind");
    QTEST(o.framing.delimiter, "delimiter");
    QTEST(o.framing.gap_us, "gap_us");
    QTEST(o.request, "request");
}

void test_monitor_text::options_rejected_data()
{
    QTest::addColumn<QStringList>("args");
    // A piece of the expected message, enough to show that the right rule refused the arguments
    // and not some other one.
    QTest::addColumn<QString>("error_part");

    QTest::newRow("two framings") << QStringList{"x", "--slip", "--cobs"} << "one of --lines";
    QTest::newRow("framing in frame mode") << QStringList{"x", "--lines", "--frame"} << "do not go with --frame";
    QTest::newRow("request without framing") << QStringList{"x", "--request"} << "--request needs messages";
    // --lines without a value means LF, but an equals sign with nothing after it is an error and
    // not a request for the default.
    QTest::newRow("empty delimiter") << QStringList{"x", "--lines="} << "--lines takes";
    QTest::newRow("bad escape in delimiter") << QStringList{"x", "--lines=\\q"} << "--lines takes";
    // The word after an option that needs a value is taken as its value even with a leading dash,
    // so the complaint is about the gap and not about an unknown option -1.
    QTest::newRow("negative gap") << QStringList{"x", "--idle-gap", "-1"} << "--idle-gap needs";
    QTest::newRow("gap text") << QStringList{"x", "--idle-gap", "soon"} << "--idle-gap needs";

    QTest::newRow("no port") << QStringList{} << "which port";
    QTest::newRow("unknown option") << QStringList{"x", "--bogus"} << "unknown option --bogus";
    QTest::newRow("single dash") << QStringList{"x", "-v"} << "unknown option -v";
    QTest::newRow("missing value") << QStringList{"x", "--baud"} << "--baud needs a value";
    QTest::newRow("baud text") << QStringList{"x", "--baud", "fast"} << "--baud needs";
    QTest::newRow("baud 0") << QStringList{"x", "--baud", "0"} << "--baud needs";
    QTest::newRow("baud negative") << QStringList{"x", "--baud=-9600"} << "--baud needs";
    // Larger than 2147483647, the top of a 32-bit int; it must be refused and not wrap to some
    // other rate.
    QTest::newRow("baud beyond int") << QStringList{"x", "--baud", "99999999999"} << "--baud needs";
    QTest::newRow("parity unknown") << QStringList{"x", "--parity", "sometimes"} << "--parity is one of";
    // Qt's enum value for even parity, which is how the option is stored; on the command line the
    // names alone count.
    QTest::newRow("parity by number") << QStringList{"x", "--parity", "2"} << "--parity is one of";
    QTest::newRow("data bits 9") << QStringList{"x", "--data-bits", "9"} << "--data-bits is 5, 6, 7 or 8";
    QTest::newRow("data bits 4") << QStringList{"x", "--data-bits", "4"} << "--data-bits is";
    // 3 is Qt's value for 1.5 stop bits, not a stop bit count.
    QTest::newRow("stop bits 3") << QStringList{"x", "--stop-bits", "3"} << "--stop-bits is 1, 1.5 or 2";
    QTest::newRow("raw and frame") << QStringList{"x", "--raw", "--frame"} << "exclude each other";
    QTest::newRow("two ports") << QStringList{"ttyUSB0", "ttyUSB1"} << "one port at a time";
    QTest::newRow("duration 0") << QStringList{"x", "--duration", "0"} << "--duration needs";
    QTest::newRow("duration negative") << QStringList{"x", "--duration=-1"} << "--duration needs";
    // A comparison with NaN is false whichever way it is put, so a test for "zero or less" would
    // let it through.
    QTest::newRow("duration nan") << QStringList{"x", "--duration", "nan"} << "--duration needs";
    // 1e9 seconds are 1e12 milliseconds, which do not fit the int that holds the duration.
    QTest::newRow("duration too long") << QStringList{"x", "--duration", "1e9"} << "--duration needs";
    QTest::newRow("flag with value") << QStringList{"x", "--raw=1"} << "--raw takes no value";
    QTest::newRow("relative path") << QStringList{"dev/ttyUSB0"} << "is not a port name: a path starts with /";
    QTest::newRow("request timeout 0") << QStringList{"x", "--lines", "--request", "--request-timeout", "0"}
                                       << "--request-timeout needs 1 to 3600000";
    // One past the limit, like the break length of 60001 further down.
    QTest::newRow("pulse too long") << QStringList{"x", "--pulse-ms=60001"} << "--pulse-ms needs 1 to 60000";
    QTest::newRow("eol unknown") << QStringList{"x", "--eol", "nl"} << "--eol is one of cr, lf, crlf, none";
    // Names of line ends are matched with their case, unlike the hex: prefix of a typed line.
    QTest::newRow("eol upper case") << QStringList{"x", "--eol=CRLF"} << "--eol is one of";
    QTest::newRow("text and hex") << QStringList{"x", "--text", "--hex"} << "exclude each other";
    QTest::newRow("flow unknown") << QStringList{"x", "--flow", "rtscts"} << "--flow is one of none, hardware, software";
    QTest::newRow("flow by number") << QStringList{"x", "--flow=1"} << "--flow is one of";
    QTest::newRow("dtr yes") << QStringList{"x", "--dtr", "yes"} << "--dtr is on or off";
    QTest::newRow("rts 1") << QStringList{"x", "--rts=1"} << "--rts is on or off";
    QTest::newRow("break 0") << QStringList{"x", "--break-ms", "0"} << "--break-ms needs 1 to 60000";
    QTest::newRow("break too long") << QStringList{"x", "--break-ms", "60001"} << "--break-ms needs";
    QTest::newRow("log without name") << QStringList{"x", "--log="} << "--log needs a file name";
    QTest::newRow("send-file missing") << QStringList{"x", "--send-file"} << "--send-file needs a value";
    // The bare number after the port and --baud set the same thing, and neither quietly wins.
    QTest::newRow("baud twice") << QStringList{"x", "9600", "--baud", "115200"} << "baud rate is given twice";
    // Compare "two ports" above: 96k is treated as a baud rate gone wrong, while ttyUSB1 in the
    // same place is a second port.
    QTest::newRow("positional baud bad") << QStringList{"x", "96k"} << "--baud needs";
    QTest::newRow("positional baud 0") << QStringList{"x", "0"} << "--baud needs";
    // With port and rate both given there is no place left for a third bare word.
    QTest::newRow("port, baud, port") << QStringList{"x", "9600", "y"} << "one port at a time";
    // A frame port drops byte blocks: nothing of the file would arrive.
    QTest::newRow("send-file in frame mode") << QStringList{"x", "--frame", "--send-file", "f"} << "raw mode only";
    // Frame mode was not typed here but came with --demo, so the message has to name the way out.
    QTest::newRow("send-file in the demo's frame mode") << QStringList{"--demo", "--send-file=f"} << "(add --raw)";
    QTest::newRow("no-timestamps with value") << QStringList{"x", "--no-timestamps=1"} << "takes no value";
    QTest::newRow("ca on a plain network port") << QStringList{"rfc2217://h:1", "--ca", "ca.pem"}
                                                << "are for rfc2217s:// and tcps:// ports";
    QTest::newRow("peer name on a system port") << QStringList{"ttyUSB0", "--peer-name", "h"} << "are for rfc2217s://";
    // Both directions are tested, since a check that starts from one of the two options would miss
    // the other.
    QTest::newRow("cert without key") << QStringList{"tcps://h:1", "--cert", "c.pem"} << "--cert and --key go together";
    QTest::newRow("key without cert") << QStringList{"tcps://h:1", "--key=k.pem"} << "--cert and --key go together";
    QTest::newRow("ca without file") << QStringList{"tcps://h:1", "--ca="} << "--ca needs a file name";
    QTest::newRow("peer name empty") << QStringList{"tcps://h:1", "--peer-name="} << "--peer-name needs a name";
}

void test_monitor_text::options_rejected()
{
    QFETCH(QStringList, args);
    QFETCH(QString, error_part);
    const parsed_options parsed = parse_options(args);
    // On failure the whole message is printed; an empty one means that the arguments were
    // accepted.
    QVERIFY2(parsed.error.contains(error_part), qPrintable(parsed.error));
}

void test_monitor_text::help_and_list()
{
    QCOMPARE(int(parse_options({"-h"}).options.what), int(monitor_options::action::help));
    // Help is given even when a port is named as well.
    QCOMPARE(int(parse_options({"ttyUSB0", "--help"}).options.what), int(monitor_options::action::help));
    const parsed_options list = parse_options({"--list"});
    QVERIFY(list.error.isEmpty());
    QCOMPARE(int(list.options.what), int(monitor_options::action::list));
    // Listing needs no port, and --demo beside it is no error.
    QVERIFY(parse_options({"--list", "--demo"}).error.isEmpty());
    // The usage text has to explain the exit codes that scripts see. Code 4 is the one
    // test_monitor_names.cpp expects when a port cannot be opened.
    for (const char* code : {"0  ok", "2  bad usage", "3  unknown port", "4  the port is listed"})
        QVERIFY2(usage_text().contains(QLatin1String(code)), code);
}

void test_monitor_text::raw_lines_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("bytes");

    const int bytes = int(typed_line::kind::bytes);
    const int error = int(typed_line::kind::error);
    // An empty line is neither bytes nor an error, so nothing is to be sent and nothing reported.
    QTest::newRow("empty") << "" << int(typed_line::kind::nothing) << QByteArray();
    QTest::newRow("text") << "hello world" << bytes << QByteArray("hello world");
    // Raw string literals keep the backslashes, so it is the parser under test that decodes them
    // and not the compiler.
    QTest::newRow("escapes") << R"(AT\r\n\t\\)" << bytes << QByteArray("AT\r\n\t\\");
    // The length is given because the expected bytes contain a NUL, at which a plain literal would
    // end.
    QTest::newRow("nul") << R"(a\0b)" << bytes << QByteArray("a\0b", 3);
    QTest::newRow("hex escape") << R"(\x41\x7f\xFF)" << bytes << QByteArray("A\x7f\xff");
    // Characters outside ASCII go out as their UTF-8 bytes, two each for these.
    QTest::newRow("utf-8") << QString::fromUtf8("gr\u00fc\u00df") << bytes << QByteArray("gr\xc3\xbc\xc3\x9f");
    QTest::newRow("lone backslash") << R"(end\)" << error << QByteArray();
    QTest::newRow("unknown escape") << R"(\q)" << error << QByteArray();
    // \x wants exactly two digits; with one, the line is refused and not padded.
    QTest::newRow("short hex escape") << R"(\x4)" << error << QByteArray();
    QTest::newRow("bad hex escape") << R"(\xg1)" << error << QByteArray();
    QTest::newRow("hex bytes") << "hex: ca 01 00 14" << bytes << QByteArray("\xca\x01\x00\x14", 4);
    // The prefix is taken in either case, digits may run together in pairs, and a comma separates
    // as a space does.
    QTest::newRow("hex run, upper case prefix") << "HEX:CA0100,ff" << bytes << QByteArray("\xca\x01\x00\xff", 4);
    QTest::newRow("hex odd digits") << "hex: 1" << error << QByteArray();
    // Unlike an empty line this is an error, because the prefix promised bytes.
    QTest::newRow("hex none") << "hex:  " << error << QByteArray();
    QTest::newRow("hex not hex") << "hex: zz" << error << QByteArray();
    // The 0x notation belongs to the numbers of frame mode, where parse_frame_line() takes it;
    // here each pair of digits is hex already.
    QTest::newRow("hex with 0x") << "hex: 0x01" << error << QByteArray();
}

void test_monitor_text::raw_lines()
{
    QFETCH(QString, line);
    const typed_line parsed = parse_raw_line(line);
    QTEST(int(parsed.what), "kind");
    QTEST(parsed.bytes, "bytes");
    // The error text must be there exactly when the kind is error, so a caller may go by either.
    QCOMPARE(parsed.error.isEmpty(), parsed.what != typed_line::kind::error);
}

void test_monitor_text::frame_lines_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("user_byte");
    QTest::addColumn<QList<int>>("words");

    // Words that are not typed are sent as zero; the user byte is the one number that must be
    // there.
    QTest::newRow("user byte only") << "7" << true << 7 << QList<int>{0, 0, 0, 0, 0, 0, 0, 0};
    QTest::newRow("all nine") << "5 0x1234 0 0 0 0 0 0 0xff" << true << 5
                              << QList<int>{0x1234, 0, 0, 0, 0, 0, 0, 0xff};
    // 255 and 65535 are the largest values that fit the user byte and a word. 0X10 is 16, and a
    // comma with or without a space separates.
    QTest::newRow("commas, limits") << "255,65535, 0X10" << true << 255 << QList<int>{65535, 16, 0, 0, 0, 0, 0, 0};
    // No octal: 010 means ten, where C's usual rule for a leading zero would give eight.
    QTest::newRow("leading zero is decimal") << "010 010" << true << 10 << QList<int>{10, 0, 0, 0, 0, 0, 0, 0};
    QTest::newRow("user byte 256") << "256" << false << 0 << QList<int>();
    QTest::newRow("word 65536") << "1 65536" << false << 0 << QList<int>();
    QTest::newRow("negative") << "1 -1" << false << 0 << QList<int>();
    // One more than the user byte and the eight words; the surplus is refused and not dropped.
    QTest::newRow("ten numbers") << "1 2 3 4 5 6 7 8 9 10" << false << 0 << QList<int>();
    QTest::newRow("bare 0x") << "0x" << false << 0 << QList<int>();
    QTest::newRow("text") << "hello" << false << 0 << QList<int>();
}

void test_monitor_text::frame_lines()
{
    QFETCH(QString, line);
    QFETCH(bool, ok);
    const typed_line parsed = parse_frame_line(line);
    QCOMPARE(parsed.what, ok ? typed_line::kind::frame : typed_line::kind::error);
    // The remaining columns of a rejected row are fillers and are not compared.
    if (!ok)
        return;
    QTEST(int(parsed.user_byte), "user_byte");
    QList<int> words;
    for (quint16 w : parsed.words)
        words << w;
    QTEST(words, "words");
    // A line of blanks means nothing to send, as an empty raw line does. The input is the same for
    // each row, so this needs no column.
    QCOMPARE(parse_frame_line(" \t").what, typed_line::kind::nothing);
}

void test_monitor_text::hex_dump_layout()
{
    // No bytes give no lines, not one line with an empty dump.
    QCOMPARE(hex_dump(QByteArray()), QStringList());
    // 21 bytes make one full line of 16 and a rest of 5.
    const QStringList lines = hex_dump(QByteArray("0123456789abcdef\x01\x7f\x80 ~", 21));
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0], QStringLiteral("  0000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|"));
    // The offset is in hex, so the second line starts at 0010. The short line is padded to bring
    // its text under that of the full one, and bytes that cannot be printed (01, 7f, 80) appear as
    // dots while space and ~ stay.
    QCOMPARE(lines[1], QStringLiteral("  0010  01 7f 80 20 7e                                    |... ~|"));
}

void test_monitor_text::frame_text_and_sum()
{
    ZrSerialFrame frame = {};
    frame.user_byte = 0x05;
    frame.data[0] = 0x1234;
    frame.data[7] = 0x00FF;
    // The sum runs over the user byte and both bytes of each word: 05 + 12 + 34 + 00 + ff = 14a,
    // of which the low byte 4a is kept.
    QCOMPARE(int(frame_sum(frame)), 0x4A);
    frame.check_sum = 0x4A;
    QCOMPARE(frame_text(frame),
             QStringLiteral("user 0x05  data 0x1234 0x0000 0x0000 0x0000 0x0000 0x0000 0x0000 0x00ff  sum 0x4a"));

    frame.user_byte = 0xFF;
    for (int i = 0; i < 8; ++i)
        frame.data[i] = 0xFFFF;
    // 17 x 255 is 4335, or 10ef in hex, so the low byte is ef.
    QCOMPARE(int(frame_sum(frame)), 0xEF); // 17 x 255 wraps
}

void test_monitor_text::sending_options_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("baud");
    QTest::addColumn<QByteArray>("eol");
    QTest::addColumn<QString>("flags"); // e(cho) t(ext) s (escapes) n(o timestamps)
    // -1 stands for "not given", which has to stay apart from 0, as 0 is a real choice for flow,
    // DTR and RTS. For the break length 0 is the default.
    QTest::addColumn<QList<int>>("control"); // flow, dtr, rts, break_ms

    QTest::newRow("defaults") << QStringList{"x"} << "x" << 9600 << QByteArray("\n") << "" << QList<int>{-1, -1, -1, 0};
    QTest::newRow("positional baud") << QStringList{"ttyUSB0", "115200"} << "ttyUSB0" << 115200 << QByteArray("\n")
                                     << "" << QList<int>{-1, -1, -1, 0};
    // The rate must follow the port, but options may come after both.
    QTest::newRow("baud first, then options")
        << QStringList{"/dev/ttyACM0", "57600", "--eol", "crlf", "--echo", "--text"} << "/dev/ttyACM0" << 57600
        << QByteArray("\r\n") << "et" << QList<int>{-1, -1, -1, 0};
    // --hex asks for the view that is the default, so it adds no letter to the flags.
    QTest::newRow("eol cr, escapes, hex") << QStringList{"x", "--eol=cr", "--escapes", "--hex"} << "x" << 9600
                                          << QByteArray("\r") << "s" << QList<int>{-1, -1, -1, 0};
    // An empty end of line is a valid choice and must not be taken for a missing one and replaced
    // by LF.
    QTest::newRow("eol none") << QStringList{"x", "--eol", "none"} << "x" << 9600 << QByteArray() << ""
                              << QList<int>{-1, -1, -1, 0};
    QTest::newRow("text without timestamps") << QStringList{"x", "--text", "--no-timestamps"} << "x" << 9600
                                             << QByteArray("\n") << "tn" << QList<int>{-1, -1, -1, 0};
    QTest::newRow("line control")
        << QStringList{"x", "--flow", "hardware", "--dtr", "off", "--rts=on", "--break-ms", "250"} << "x" << 9600
        << QByteArray("\n") << "" << QList<int>{int(QSerialPort::HardwareControl), 0, 1, 250};
    QTest::newRow("software flow, dtr on") << QStringList{"x", "--flow=software", "--dtr=on", "--rts", "off"} << "x"
                                           << 9600 << QByteArray("\n") << ""
                                           << QList<int>{int(QSerialPort::SoftwareControl), 1, 0, 0};
    // NoFlowControl is 0 and not -1: asking for no flow control differs from saying nothing about
    // it.
    QTest::newRow("no flow") << QStringList{"x", "--flow", "none"} << "x" << 9600 << QByteArray("\n") << ""
                             << QList<int>{int(QSerialPort::NoFlowControl), -1, -1, 0};
    // Network ports go to open() untouched, slashes and all.
    QTest::newRow("rfc2217 url") << QStringList{"rfc2217://host:2217", "115200"} << "rfc2217://host:2217" << 115200
                                 << QByteArray("\n") << "" << QList<int>{-1, -1, -1, 0};
    // The slash at the end is kept, since the port name is handed on as typed.
    QTest::newRow("tcp url") << QStringList{"tcp://10.0.0.5:4001/"} << "tcp://10.0.0.5:4001/" << 9600
                             << QByteArray("\n") << "" << QList<int>{-1, -1, -1, 0};
    // So do paths and USB ids: the library follows links and looks ids up.
    QTest::newRow("pts path") << QStringList{"/dev/pts/3"} << "/dev/pts/3" << 9600 << QByteArray("\n") << ""
                              << QList<int>{-1, -1, -1, 0};
    QTest::newRow("by-id link") << QStringList{"/dev/serial/by-id/usb-ACME_Widget_42-if00-port0", "115200"}
                                << "/dev/serial/by-id/usb-ACME_Widget_42-if00-port0" << 115200 << QByteArray("\n")
                                << "" << QList<int>{-1, -1, -1, 0};
    // The colons of a USB id must not be mistaken for anything to be split off the name.
    QTest::newRow("usb ids") << QStringList{"usb:0403:6001:A1"} << "usb:0403:6001:A1" << 9600 << QByteArray("\n")
                             << "" << QList<int>{-1, -1, -1, 0};
}

void test_monitor_text::sending_options()
{
    QFETCH(QStringList, args);
    QFETCH(QString, flags);
    QFETCH(QList<int>, control);
    const parsed_options parsed = parse_options(args);
    QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
    const monitor_options& o = parsed.options;
    QTEST(o.port, "port");
    QTEST(o.baud_rate, "baud");
    QTEST(o.eol, "eol");
    // Each letter in the flags column stands for one option that is on, and a missing letter
    // demands that it is off.
    QCOMPARE(o.echo, flags.contains('e'));
    QCOMPARE(o.text, flags.contains('t'));
    QCOMPARE(o.escapes, flags.contains('s'));
    // The other way round from the rest: the letter n marks timestamps that were turned off.
    QCOMPARE(o.timestamps, !flags.contains('n'));
    // The extra parentheses keep the commas inside the braces from being read as further macro
    // arguments.
    QCOMPARE((QList<int>{o.flow, o.dtr, o.rts, o.break_ms}), control);

    // Runs each row again with both file options added, one in each spelling. The blank in the log
    // name must survive, as the shell has already split the words.
    const parsed_options with_files = parse_options(args + QStringList{"--log", "a b.log", "--send-file=fw.bin"});
    QCOMPARE(with_files.options.log_path, QStringLiteral("a b.log"));
    QCOMPARE(with_files.options.send_file, QStringLiteral("fw.bin"));
    // --version takes over whatever else the row asks for, as --help does.
    QCOMPARE(int(parse_options(args + QStringList{"--version"}).options.what), int(monitor_options::action::version));
}

void test_monitor_text::tls_options_data()
{
    QTest::addColumn<QStringList>("args");
    // Always four entries in this order, an empty string for each option that was not given.
    QTest::addColumn<QStringList>("tls"); // ca, cert, key, peer name
    QTest::newRow("none") << QStringList{"rfc2217s://h:1"} << QStringList{"", "", "", ""};
    QTest::newRow("authority") << QStringList{"tcps://h:1", "--ca", "my ca.pem"} << QStringList{"my ca.pem", "", "", ""};
    // The port holds colons and brackets of an IPv6 address, and must still come out whole.
    QTest::newRow("all") << QStringList{"rfc2217s://[::1]:7", "--ca=a", "--cert", "c", "--key=k", "--peer-name", "srv"}
                         << QStringList{"a", "c", "k", "srv"};
}

// Taken as given, for the library to check.
void test_monitor_text::tls_options()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, tls);
    const parsed_options parsed = parse_options(args);
    QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
    const monitor_options& o = parsed.options;
    QCOMPARE((QStringList{o.ca_file, o.cert_file, o.key_file, o.peer_name}), tls);
    // Works because the rows put the port first; a row that starts with an option would need a
    // column for it.
    QCOMPARE(o.port, args.first());
}

void test_monitor_text::file_pacing_data()
{
    QTest::addColumn<QStringList>("args");
    // Length of one character on the line in tenths of a bit, start and parity bits included,
    // which keeps 1.5 stop bits a whole number.
    QTest::addColumn<int>("tenth_bits");
    QTest::addColumn<int>("per_20ms");

    // 1 start, 8 data and 1 stop bit make 10 bits, or 100 tenths. At 9600 baud, 20 ms carry 192
    // bits, which is 19.2 characters, rounded down to 19.
    QTest::newRow("9600 8N1") << QStringList{"x"} << 100 << 19;
    QTest::newRow("115200 8N1") << QStringList{"x", "115200"} << 100 << 230;
    // 1 + 7 + 1 parity + 2 make 11 bits; 192 / 11 is 17.45, so 17.
    QTest::newRow("9600 7E2") << QStringList{"x", "--data-bits", "7", "--parity", "even", "--stop-bits", "2"} << 110
                              << 17;
    // 1 + 5 + 1 + 1.5 make 8.5 bits; 192 / 8.5 is 22.6, so 22.
    QTest::newRow("9600 5O1.5") << QStringList{"x", "--data-bits", "5", "--parity", "odd", "--stop-bits", "1.5"}
                                << 85 << 22;
    // 50 baud carry a tenth of a character in 20 ms. Rounded down to 0 the file would never get
    // on, so at least 1 is sent.
    QTest::newRow("slow line still moves") << QStringList{"x", "50"} << 100 << 1;
    // The plain result would be 4000000 bytes for each tick; the cap holds it at 1048576.
    QTest::newRow("huge rate is capped") << QStringList{"x", "2000000000"} << 100 << (1 << 20);
}

void test_monitor_text::file_pacing()
{
    QFETCH(QStringList, args);
    const parsed_options parsed = parse_options(args);
    QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
    QTEST(char_tenth_bits(parsed.options), "tenth_bits");
    QTEST(bytes_per_tick(parsed.options, 20), "per_20ms");
}

namespace {

// "send 41 0a", "quit", "menu b", one per action.
QStringList describe(const QList<key_action>& actions)
{
    QStringList out;
    for (const key_action& a : actions) {
        // There is no default branch, so a compiler that checks enum switches can point out a new
        // kind of action; without a case here it would leave no trace in the list.
        switch (a.what) {
        case key_action::kind::send: out << QStringLiteral("send ") + QString::fromLatin1(a.bytes.toHex(' ')); break;
        case key_action::kind::quit: out << QStringLiteral("quit"); break;
        // The command is appended as it is, so a control key shows up in the expected text as that
        // very byte, as in "menu \x1d".
        case key_action::kind::menu: out << QStringLiteral("menu ") + QLatin1Char(a.command); break;
        }
    }
    return out;
}

} // namespace

void test_monitor_text::keys_data()
{
    QTest::addColumn<QByteArray>("eol");
    // Each piece is one read from the terminal; all pieces of a row go to the same reader.
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addColumn<QStringList>("actions");

    QTest::newRow("Enter is the end of line") << QByteArray("\r\n") << QByteArrayList{"AT\r"}
                                              << QStringList{"send 41 54 0d 0a"};
    // Enter vanishes and leaves no gap: the bytes on both sides still come out as one send.
    QTest::newRow("no end of line") << QByteArray() << QByteArrayList{"a\rb"} << QStringList{"send 61 62"};
    // CR is what Enter produces, so a typed LF is an ordinary byte and is not replaced by the
    // chosen end of line. The length keeps the NUL inside the piece.
    QTest::newRow("LF and control keys as they are") << QByteArray("\r") << QByteArrayList{QByteArray("\n\x03\x00\x7f", 4)}
                                                     << QStringList{"send 0a 03 00 7f"};
    // Keys typed before the exit key are still sent, and in that order, so nothing typed earlier
    // is lost by leaving.
    QTest::newRow("exit, rest dropped") << QByteArray("\n") << QByteArrayList{"ab\x1d" "cd"}
                                        << QStringList{"send 61 62", "quit"};
    // The menu key ends the bytes gathered so far, so "a" is sent before the command runs and "c"
    // after it.
    QTest::newRow("menu between keys") << QByteArray("\n") << QByteArrayList{"a\x14" "bc"}
                                       << QStringList{"send 61", "menu b", "send 63"};
    // The reader has to remember between two reads that the next key is a command.
    QTest::newRow("menu key split across reads") << QByteArray("\n") << QByteArrayList{"a\x14", "d", "e"}
                                                 << QStringList{"send 61", "menu d", "send 65"};
    // The doubled key gives one 0x14, joined with the key after it into a single send.
    QTest::newRow("menu key twice sends it") << QByteArray("\n") << QByteArrayList{"\x14\x14x"}
                                             << QStringList{"send 14 78"};
    // After the menu key even Ctrl-] is just a command letter and does not quit.
    QTest::newRow("exit key after the menu key is a command") << QByteArray("\n") << QByteArrayList{"\x14\x1d"}
                                                              << QStringList{"menu \x1d"};
    // The first Enter is used up as a command; the second shows that the reader is back to normal
    // and sends LF.
    QTest::newRow("Enter after the menu key is a command") << QByteArray("\n") << QByteArrayList{"\x14\r", "\r"}
                                                           << QStringList{"menu \r", "send 0a"};
}

void test_monitor_text::keys()
{
    QFETCH(QByteArray, eol);
    QFETCH(QByteArrayList, pieces);
    // The reader is told once what Enter sends, and is made before the loop so that its state
    // carries over from piece to piece.
    key_reader reader(eol);
    QStringList actions;
    for (const QByteArray& piece : pieces)
        actions += describe(reader.feed(piece));
    QTEST(actions, "actions");
}

void test_monitor_text::keys_stop_after_a_menu_command()
{
    // The keys after Ctrl-T u are the file's name, not keys for the device.
    key_reader reader("\n");
    int used = 0;
    QCOMPARE(describe(reader.feed("a\x14upath\r", &used)), (QStringList{"send 61", "menu u"}));
    // Three bytes are used: "a", Ctrl-T and "u". The caller passes the rest, the path and its CR,
    // to the prompt the command opened.
    QCOMPARE(used, 3);
    // Ctrl-T Ctrl-T is no command: the rest goes on.
    QCOMPARE(describe(reader.feed("\x14\x14z\r", &used)), (QStringList{"send 14 7a 0a"}));
    // The whole piece of four bytes is used, because the doubled key does not stop the reader.
    QCOMPARE(used, 4);
    QCOMPARE(describe(reader.feed("b\x1d" "c", &used)), (QStringList{"send 62", "quit"}));
}

void test_monitor_text::line_editing_data()
{
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addColumn<QStringList>("lines");
    // What the editor echoes, since a raw terminal shows no typed keys by itself.
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QByteArray>("pending");

    QTest::newRow("typed and Enter") << QByteArrayList{"7 1", " 2\r"} << QStringList{"7 1 2"} << "7 1 2\n" << QByteArray();
    // Backspace arrives as 0x7f or 0x08, depending on the terminal. Each removes one character and
    // prints back, blank, back to wipe it: 12 becomes 1, then 13 becomes 1 again, and 4 makes it
    // 14.
    QTest::newRow("backspace, both codes") << QByteArrayList{"12\x7f" "3\x08" "4\r"} << QStringList{"14"}
                                           << "12\b \b3\b \b4\n" << QByteArray();
    // With nothing typed, nothing is printed either; otherwise the rub-out would eat into what
    // stands to the left.
    QTest::newRow("backspace on nothing") << QByteArrayList{"\x7f\x7f" "1"} << QStringList{} << "1" << QByteArray("1");
    // Clears by rubbing out character by character, three times here. The line then ends with LF,
    // which counts as Enter just as CR does.
    QTest::newRow("Ctrl-U clears") << QByteArrayList{"abc\x15" "5\n"} << QStringList{"5"} << "abc\b \b\b \b\b \b5\n"
                                   << QByteArray();
    // Ctrl-A and Escape are neither shown nor kept, so they cannot end up in a line unseen.
    QTest::newRow("other control keys ignored") << QByteArrayList{"1\x01\x1b" "2"} << QStringList{} << "12"
                                                << QByteArray("12");
    // A character of two bytes, split across reads, shown once whole and
    // rubbed out whole.
    QTest::newRow("utf-8") << QByteArrayList{"\xc3", "\xbc" "a\x7f\x7f" "b\r"} << QStringList{"b"}
                           << QString::fromUtf8("\u00fca\b \b\b \bb\n") << QByteArray();
    // CR and LF each end a line of their own here, so the pair gives an empty line in between;
    // text_view, in contrast, joins the two.
    QTest::newRow("two lines in one read") << QByteArrayList{"1\r\n2\r"} << QStringList{"1", "", "2"} << "1\n\n2\n"
                                           << QByteArray();
}

void test_monitor_text::line_editing()
{
    QFETCH(QByteArrayList, pieces);
    line_editor editor;
    QStringList lines;
    QString screen;
    for (const QByteArray& piece : pieces) {
        const line_editor::result r = editor.feed(piece);
        QVERIFY(!r.quit);
        lines += r.lines;
        screen += r.screen;
    }
    QTEST(lines, "lines");
    QTEST(screen, "screen");
    QTEST(editor.pending(), "pending");

    // Goes on with the editor as the row left it. The d after Ctrl-T is a command, the 9 is text
    // again, and the 8 behind the exit key must be dropped.
    const line_editor::result menu = editor.feed("\x14" "d9\x1d" "8");
    QCOMPARE(menu.menu, QList<char>{'d'});
    QVERIFY(menu.quit);
    // Looks for the 8 alone, because a row without a final Enter still has its own text pending.
    QVERIFY(!editor.pending().contains('8'));
}

void test_monitor_text::answer_prompt_data()
{
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QByteArray>("left"); // keys after the answer, not the prompt's

    const int answered = int(answer_prompt::outcome::answered);
    const int cancelled = int(answer_prompt::outcome::cancelled);
    QTest::newRow("typed in pieces") << QByteArrayList{"/tmp/f", "w.bin\r"} << answered << "/tmp/fw.bin"
                                     << QByteArray();
    // Traced: ab, a after the rub-out, ac, nothing after Ctrl-U, then fw. The keys after Enter are
    // handed back untouched, their own CR included.
    QTest::newRow("edited, keys after Enter left") << QByteArrayList{"ab\x7f" "c\x15" "fw\rAT\r"} << answered
                                                   << "fw" << QByteArray("AT\r");
    QTest::newRow("utf-8 name") << QByteArrayList{"\xc3", "\xa9.bin\n"} << answered
                                << QString::fromUtf8("\u00e9.bin") << QByteArray();
    // Ctrl-T opens no menu while a question is being answered; it is dropped like Ctrl-A.
    QTest::newRow("control keys mean nothing") << QByteArrayList{"a\x01\x14" "b\r"} << answered << "ab"
                                               << QByteArray();
    // An empty answer cancels, so Enter by mistake cannot start a send without a name.
    QTest::newRow("empty Enter sends none") << QByteArrayList{"\r"} << cancelled << "" << QByteArray();
    // The text typed so far is given up, but keys behind Ctrl-C are left for the caller.
    QTest::newRow("Ctrl-C") << QByteArrayList{"abc\x03z"} << cancelled << "" << QByteArray("z");
    QTest::newRow("Escape") << QByteArrayList{"abc", "\x1b"} << cancelled << "" << QByteArray();
    // Quitting reports the key behind it as unused, and leaves it to the caller what becomes of
    // it.
    QTest::newRow("Ctrl-] still exits") << QByteArrayList{"ab\x1d" "c"} << int(answer_prompt::outcome::quit) << ""
                                        << QByteArray("c");
}

void test_monitor_text::answer_prompt()
{
    QFETCH(QByteArrayList, pieces);
    ::answer_prompt prompt;
    // Before :: the name is looked up as a type, so it finds the class; on its own, as for the
    // variable above, it would find this slot and needs a leading :: instead.
    answer_prompt::result r;
    QByteArray left;
    for (const QByteArray& piece : pieces) {
        // A fresh result says typing, so this holds on the first round too. Later it fails if a
        // row goes on after its answer is complete.
        QCOMPARE(int(r.what), int(answer_prompt::outcome::typing));
        r = prompt.feed(piece);
        // used counts within the piece just fed, so what is left over is that piece's tail.
        left = piece.mid(r.used);
    }
    QTEST(int(r.what), "outcome");
    QTEST(r.answer, "answer");
    QTEST(left, "left");
}

void test_monitor_text::text_view_escapes_data()
{
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addColumn<bool>("utf8");
    QTest::addColumn<QString>("shown");

    QTest::newRow("text and line ends") << QByteArrayList{"OK\r\nline\nend"} << false << "OK\nline\nend";
    // A CR at the end of a block cannot be judged yet; the view has to hold it until the next byte
    // shows whether a LF follows.
    QTest::newRow("CR LF split across blocks") << QByteArrayList{"OK\r", "\nnext"} << false << "OK\nnext";
    // Shown as \r, as it would otherwise move the cursor back and let new text cover the old. The
    // last one comes out at flush().
    QTest::newRow("lone CR") << QByteArrayList{"50%\r60%\r"} << false << "50%\\r60%\\r";
    // Only the CR right before the LF belongs to the line end; the one before it is shown.
    QTest::newRow("CR CR LF") << QByteArrayList{"a\r\r\n"} << false << "a\\r\n";
    QTest::newRow("control bytes") << QByteArrayList{QByteArray("\x00\x1b[2J\t\x7f", 7)} << false
                                   << "\\x00\\x1b[2J\\t\\x7f";
    QTest::newRow("high bytes") << QByteArrayList{"\xc3\xbc\xff"} << false << "\\xc3\\xbc\\xff";
    // Doubled, so that a device sending the four characters \x41 cannot be confused with an
    // escaped byte 0x41.
    QTest::newRow("backslash is escaped too") << QByteArrayList{"C:\\x41"} << false << "C:\\\\x41";

    // A terminal that takes UTF-8 gets its characters; controls stay escaped.
    QTest::newRow("utf-8: characters of 2, 3 and 4 bytes")
        << QByteArrayList{"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"} << true
        << QString::fromUtf8("caf\u00e9 \u20ac \U0001F600");
    // The bytes of an unfinished character are held back until the rest arrives, here for both
    // characters.
    QTest::newRow("utf-8: split across blocks") << QByteArrayList{"\xc3", "\xa9\xe2\x82", "\xac"} << true
                                                << QString::fromUtf8("\u00e9\u20ac");
    // c2 9b is valid UTF-8 for U+009B, which some terminals obey like ESC [. Being well formed is
    // thus not enough to be shown as a character.
    QTest::newRow("utf-8: C1 CSI escaped") << QByteArrayList{"a\xc2\x9b" "2Jb"} << true << "a\\xc2\\x9b2Jb";
    QTest::newRow("utf-8: C1 split across blocks") << QByteArrayList{"\xc2", "\x9b"} << true << "\\xc2\\x9b";
    QTest::newRow("utf-8: C0 and DEL escaped") << QByteArrayList{"\x1b]0;x\x07\x7f"} << true
                                               << "\\x1b]0;x\\x07\\x7f";
    // 80 and bf cannot begin a character, c0 and c1 would start overlong forms, and f5 and ff lie
    // outside UTF-8. Each is escaped by itself.
    QTest::newRow("utf-8: lone continuation, bad lead bytes")
        << QByteArrayList{"\x80\xbf\xc0\xc1\xf5\xff"} << true << "\\x80\\xbf\\xc0\\xc1\\xf5\\xff";
    // These spell "/" (0x2f) in two, three and four bytes, where UTF-8 allows just the shortest
    // form.
    QTest::newRow("utf-8: overlong forms") << QByteArrayList{"\xc0\xaf\xe0\x80\xaf\xf0\x80\x80\xaf"} << true
                                           << "\\xc0\\xaf\\xe0\\x80\\xaf\\xf0\\x80\\x80\\xaf";
    // ed a0 80 would be U+D800, half of a surrogate pair, and f4 90 80 80 would be U+110000, one
    // past the last code point.
    QTest::newRow("utf-8: surrogate, beyond U+10FFFF") << QByteArrayList{"\xed\xa0\x80\xf4\x90\x80\x80"} << true
                                                       << "\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80";
    // What follows a cut sequence may start a character of its own.
    QTest::newRow("utf-8: cut short, then text") << QByteArrayList{"\xe2\x82" "A\xc3\xa9"} << true
                                                 << QString::fromUtf8("\\xe2\\x82A\u00e9");
    // The missing byte never comes, so flush() has to give out the three that were held.
    QTest::newRow("utf-8: cut short at the end") << QByteArrayList{"ok\xf0\x9f\x98"} << true
                                                 << "ok\\xf0\\x9f\\x98";
    // The first CR waits for the next byte, which is no LF, and is shown; the second is joined
    // with the LF from the next block.
    QTest::newRow("utf-8: CR before a character") << QByteArrayList{"\r", "\xc3", "\xa9\r", "\n"} << true
                                                  << QString::fromUtf8("\\r\u00e9\n");
    // CR and lead byte are both undecided at some point, and they must come out in the order they
    // came in.
    QTest::newRow("utf-8: CR before a cut sequence") << QByteArrayList{"\r\xc3"} << true << "\\r\\xc3";
    // One backslash and one tab go in. The backslash comes out doubled, the tab as \t, and the
    // character after them as itself.
    QTest::newRow("utf-8: backslash, tab") << QByteArrayList{"\\\t\xc3\xa9"} << true
                                           << QString::fromUtf8("\\\\\\t\u00e9");
}

void test_monitor_text::text_view_escapes()
{
    QFETCH(QByteArrayList, pieces);
    QFETCH(bool, utf8);
    QFETCH(QString, shown);
    // Makes a new view for each call, so that bytes held by one way of cutting cannot leak into
    // the next.
    auto view_of = [utf8](const QByteArrayList& parts) {
        text_view view(utf8);
        QString out;
        for (const QByteArray& part : parts)
            out += view.feed(part);
        // Brings out a CR or a partial character still held at the end of the input.
        out += view.flush();
        // A flush has to empty the view. If a second one still gives text, the marker spoils the
        // comparison on purpose.
        if (!view.flush().isEmpty())
            out += QStringLiteral("<flushed twice>");
        return out;
    };
    QCOMPARE(view_of(pieces), shown);
    // However the device's bytes are cut into blocks, the screen is the same.
    const QByteArray all = pieces.join();
    QByteArrayList bytes;
    for (const char b : all)
        bytes << QByteArray(1, b);
    QCOMPARE(view_of(bytes), shown);
    // Runs from 0 to the full size, so an empty first block and an empty last block are tried as
    // well.
    for (int cut = 0; cut <= all.size(); ++cut)
        QCOMPARE(view_of({all.left(cut), all.mid(cut)}), shown);
}

void test_monitor_text::shown_text_escapes_controls_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("utf8");
    QTest::addColumn<QString>("shown");

    // A server's refusal with ESC, BEL and a C1 CSI in it.
    const QString refusal = QString::fromUtf8("Port already in use\x1b[2J\x07\xc2\x9b" "31m");
    // U+009B is one character in the string, but it is written as its two UTF-8 bytes, the same
    // way text_view shows it.
    QTest::newRow("server words") << refusal << true << "Port already in use\\x1b[2J\\x07\\xc2\\x9b31m";
    QTest::newRow("server words, 8-bit terminal") << refusal << false
                                                  << "Port already in use\\x1b[2J\\x07\\xc2\\x9b31m";
    // Unlike in text_view, line ends are escaped too, so words from outside cannot start a line of
    // their own on the screen.
    QTest::newRow("line ends and tab") << "a\r\nb\tc" << true << "a\\r\\nb\\tc";
    // The NUL is added as a QChar, so that it is part of the string and does not end it.
    QTest::newRow("DEL and NUL") << QString::fromLatin1("x\x7fy", 3) + QChar(0) << true << "x\\x7fy\\x00";
    // The controls run up to U+009F. U+00A0, the next one, is a no-break space and stays.
    QTest::newRow("other C1") << QString(QChar(0x85)) + QChar(0x9f) + QChar(0xa0) << true
                              << QStringLiteral("\\xc2\\x85\\xc2\\x9f") + QChar(0xa0);
    QTest::newRow("characters stay for UTF-8") << QString::fromUtf8("M\u00fcller \U0001F600") << true
                                               << QString::fromUtf8("M\u00fcller \U0001F600");
    // For a terminal that takes no UTF-8 the character is written as its UTF-8 bytes, so the same
    // text can still be worked out.
    QTest::newRow("characters escaped for 8 bits") << QString::fromUtf8("M\u00fcller") << false
                                                   << "M\\xc3\\xbcller";
    // Already escaped text reads the same: the library escapes reasons too.
    QTest::newRow("backslashes stay") << "C:\\dir \\x1b" << true << "C:\\dir \\x1b";
}

void test_monitor_text::shown_text_escapes_controls()
{
    QFETCH(QString, text);
    QFETCH(bool, utf8);
    QTEST(shown_text(text, utf8), "shown");
    // A second pass must change nothing. This rests on backslashes being left alone: if they were
    // doubled, \x1b would grow with each pass.
    QCOMPARE(shown_text(shown_text(text, utf8), utf8), shown_text(text, utf8));
}

void test_monitor_text::stamp_lines_data()
{
    QTest::addColumn<QString>("text");
    // Tells whether the text before this one ended with a line end; it decides about a stamp at
    // the very front.
    QTest::addColumn<bool>("at_line_start");
    QTest::addColumn<QString>("stamped");

    // No stamp follows the last line end, because the next line may come later and needs its own
    // time.
    QTest::newRow("two lines") << "a\nb\n" << true << "T a\nT b\n";
    QTest::newRow("the rest of a line") << "rest\nnext" << false << "rest\nT next";
    // An empty line is stamped as well, which leaves the stamp's own blank at its end.
    QTest::newRow("empty lines") << "\n\n" << true << "T \nT \n";
    // At a line start, but with no text there is no line to stamp yet.
    QTest::newRow("nothing") << "" << true << "";
    QTest::newRow("no line end") << "abc" << true << "T abc";
}

void test_monitor_text::stamp_lines()
{
    QFETCH(QString, text);
    QFETCH(bool, at_line_start);
    // The leading :: picks the function under test; without it the name would mean this slot.
    QTEST(::stamp_lines(text, QStringLiteral("T "), at_line_start), "stamped");
}

void test_monitor_text::log_stamps_every_line()
{
    // One stamper for the whole test, since it has to remember from call to call whether a line is
    // still open.
    log_stamper stamper;
    // Fixed times instead of the clock keep the expected stamps the same on each run; 05.006 plus
    // 1500 ms gives the 06.506 below.
    const QDateTime first(QDate(2026, 1, 2), QTime(3, 4, 5, 6));
    const QDateTime later = first.addMSecs(1500);
    // The text ends inside the line "b", so the "c" fed next gets no stamp, while the empty line
    // and "d" get the later time.
    QCOMPARE(stamper.feed(QStringLiteral("a\nb"), first),
             QStringLiteral("2026-01-02 03:04:05.006 a\n2026-01-02 03:04:05.006 b"));
    // The rest of a line keeps the stamp of its start.
    QCOMPARE(stamper.feed(QStringLiteral("c\n\nd\n"), later),
             QStringLiteral("c\n2026-01-02 03:04:06.506 \n2026-01-02 03:04:06.506 d\n"));
    // Feeding nothing gives nothing, though a line has just ended and the next text is due a
    // stamp.
    QCOMPARE(stamper.feed(QString(), later), QString());
    // A line the screen stamped gets only the date: one time a line.
    QCOMPARE(stamper.feed(QStringLiteral("03:04:06.400 ttyUSB0 state 0\n  more\n"), later),
             QStringLiteral("2026-01-02 03:04:06.400 ttyUSB0 state 0\n2026-01-02 03:04:06.506   more\n"));
}

void test_monitor_text::stats_lines_show_every_counter()
{
    // The counters get different numbers, 101 to 109, so one that is left out or shown in place of
    // another leaves its number missing from the text.
    zr_port_stats stats;
    stats.open = true;
    stats.bytes_received = 101;
    stats.bytes_sent = 102;
    stats.bytes_queued = 103;
    stats.frames_received = 104;
    stats.frames_bad_checksum = 105;
    stats.bytes_skipped = 106;
    stats.sends_dropped = 107;
    stats.losses = 108;
    stats.reopens = 109;
    // Built from local time and shown as local time again, so the expected 03:04:05.006 does not
    // depend on the time zone.
    stats.last_receive_ms = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 6)).toMSecsSinceEpoch();
    // An error text can hold words from outside, so it must come out with its ESC made visible.
    stats.last_error = QStringLiteral("refused\x1b[2J");
    const QString text = stats_lines(stats, true).join(QLatin1Char('\n'));
    for (int n = 101; n <= 109; ++n)
        QVERIFY2(text.contains(QString::number(n)), qPrintable(text));
    for (const char* part : {"the port is open", "the last byte came at 03:04:05.006", "last error: refused\\x1b[2J"})
        QVERIFY2(text.contains(QLatin1String(part)), qPrintable(text));

    // Fresh statistics must read as words such as "nothing received yet", not as a time made from
    // an unset value.
    const QString nothing = stats_lines(zr_port_stats(), true).join(QLatin1Char('\n'));
    for (const char* part : {"the port is not open", "nothing received yet", "last error: none"})
        QVERIFY2(nothing.contains(QLatin1String(part)), qPrintable(nothing));
}

void test_monitor_text::port_lines()
{
    zr_port_info info;
    info.name = QStringLiteral("ttyUSB0");
    info.system_location = QStringLiteral("/dev/ttyUSB0");
    // Details that are empty leave no trace, neither labels nor commas.
    QCOMPARE(port_line(info), QStringLiteral("ttyUSB0     /dev/ttyUSB0"));
    info.description = QStringLiteral("USB serial");
    info.manufacturer = QStringLiteral("ACME");
    info.serial_number = QStringLiteral("A1");
    // The ids are shown because of this flag, not because they differ from zero. They are written
    // in hex with four digits, so 0x0403 keeps its leading zero.
    info.has_ids = true;
    info.vendor_id = 0x0403;
    info.product_id = 0x6001;
    QCOMPARE(port_line(info),
             QStringLiteral("ttyUSB0     /dev/ttyUSB0  USB serial, made by ACME, serial number A1, id 0403:6001"));
    // What a device says of itself reaches the terminal escaped.
    info.description = QStringLiteral("evil\x1b]0;owned\x07");
    info.manufacturer = QString::fromUtf8("M\u00fcller\xc2\x9b");
    // The id values from above are still in place; with the flag off they must disappear from the
    // line.
    info.has_ids = false;
    QCOMPARE(port_line(info, true), QString::fromUtf8("ttyUSB0     /dev/ttyUSB0  evil\\x1b]0;owned\\x07, made by "
                                                      "M\u00fcller\\xc2\\x9b, serial number A1"));
}

// Runs on QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(test_monitor_text)
#include "test_monitor_text.moc"
