// The monitor's command line, the lines it sends and the text it prints.
#include "dump_format.h"
#include "monitor_options.h"
#include "typed_line.h"

#include <QSerialPort>
#include <QtTest>

class test_monitor_text : public QObject
{
    Q_OBJECT

private slots:
    void options_accepted_data();
    void options_accepted();
    void options_rejected_data();
    void options_rejected();
    void help_and_list();

    void raw_lines_data();
    void raw_lines();
    void frame_lines_data();
    void frame_lines();

    void hex_dump_layout();
    void frame_text_and_sum();
};

void test_monitor_text::options_accepted_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("frame_mode");
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("data_bits");
    QTest::addColumn<int>("stop_bits");
    QTest::addColumn<int>("duration_ms");

    QTest::newRow("defaults") << QStringList{"ttyUSB0"} << "ttyUSB0" << false << 9600
                              << int(QSerialPort::NoParity) << 8 << int(QSerialPort::OneStop) << 0;
    QTest::newRow("all settings, device path")
        << QStringList{"/dev/ttyACM1", "--baud", "115200", "--parity", "even", "--data-bits", "7",
                       "--stop-bits", "1.5", "--frame"}
        << "ttyACM1" << true << 115200 << int(QSerialPort::EvenParity) << 7
        << int(QSerialPort::OneAndHalfStop) << 0;
    QTest::newRow("name=value, port in the middle")
        << QStringList{"--baud=57600", "ttyS0", "--parity=mark", "--stop-bits=2", "--duration", "2.5"}
        << "ttyS0" << false << 57600 << int(QSerialPort::MarkParity) << 8 << int(QSerialPort::TwoStop)
        << 2500;
    QTest::newRow("odd, 5 bits") << QStringList{"x", "--parity", "odd", "--data-bits", "5"} << "x" << false
                                 << 9600 << int(QSerialPort::OddParity) << 5 << 1 << 0;
    QTest::newRow("space") << QStringList{"x", "--parity", "space", "--raw"} << "x" << false << 9600
                           << int(QSerialPort::SpaceParity) << 8 << 1 << 0;
    QTest::newRow("demo: frames, its own port") << QStringList{"--demo"} << demo_port_name() << true << 9600
                                                << 0 << 8 << 1 << 0;
    QTest::newRow("demo raw, named port") << QStringList{"--demo", "--raw", "ttyACM7"} << "ttyACM7" << false
                                          << 9600 << 0 << 8 << 1 << 0;
    QTest::newRow("short duration rounds up") << QStringList{"x", "--duration=0.0001"} << "x" << false << 9600
                                              << 0 << 8 << 1 << 1;
}

void test_monitor_text::options_accepted()
{
    QFETCH(QStringList, args);
    const parsed_options parsed = parse_options(args);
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

void test_monitor_text::options_rejected_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error_part");

    QTest::newRow("no port") << QStringList{} << "which port";
    QTest::newRow("unknown option") << QStringList{"x", "--bogus"} << "unknown option --bogus";
    QTest::newRow("single dash") << QStringList{"x", "-v"} << "unknown option -v";
    QTest::newRow("missing value") << QStringList{"x", "--baud"} << "--baud needs a value";
    QTest::newRow("baud text") << QStringList{"x", "--baud", "fast"} << "--baud needs";
    QTest::newRow("baud 0") << QStringList{"x", "--baud", "0"} << "--baud needs";
    QTest::newRow("baud negative") << QStringList{"x", "--baud=-9600"} << "--baud needs";
    QTest::newRow("baud beyond int") << QStringList{"x", "--baud", "99999999999"} << "--baud needs";
    QTest::newRow("parity unknown") << QStringList{"x", "--parity", "sometimes"} << "--parity is one of";
    QTest::newRow("parity by number") << QStringList{"x", "--parity", "2"} << "--parity is one of";
    QTest::newRow("data bits 9") << QStringList{"x", "--data-bits", "9"} << "--data-bits is 5, 6, 7 or 8";
    QTest::newRow("data bits 4") << QStringList{"x", "--data-bits", "4"} << "--data-bits is";
    // 3 is Qt's value for 1.5 stop bits, not a stop bit count.
    QTest::newRow("stop bits 3") << QStringList{"x", "--stop-bits", "3"} << "--stop-bits is 1, 1.5 or 2";
    QTest::newRow("raw and frame") << QStringList{"x", "--raw", "--frame"} << "exclude each other";
    QTest::newRow("two ports") << QStringList{"ttyUSB0", "ttyUSB1"} << "one port at a time";
    QTest::newRow("duration 0") << QStringList{"x", "--duration", "0"} << "--duration needs";
    QTest::newRow("duration negative") << QStringList{"x", "--duration=-1"} << "--duration needs";
    QTest::newRow("duration nan") << QStringList{"x", "--duration", "nan"} << "--duration needs";
    QTest::newRow("duration too long") << QStringList{"x", "--duration", "1e9"} << "--duration needs";
    QTest::newRow("flag with value") << QStringList{"x", "--raw=1"} << "--raw takes no value";
    QTest::newRow("bare /dev/") << QStringList{"/dev/"} << "is not a port name";
    QTest::newRow("path elsewhere") << QStringList{"/tmp/ttyUSB0"} << "is not a port name";
}

void test_monitor_text::options_rejected()
{
    QFETCH(QStringList, args);
    QFETCH(QString, error_part);
    const parsed_options parsed = parse_options(args);
    QVERIFY2(parsed.error.contains(error_part), qPrintable(parsed.error));
}

void test_monitor_text::help_and_list()
{
    QCOMPARE(int(parse_options({"-h"}).options.what), int(monitor_options::action::help));
    QCOMPARE(int(parse_options({"ttyUSB0", "--help"}).options.what), int(monitor_options::action::help));
    const parsed_options list = parse_options({"--list"});
    QVERIFY(list.error.isEmpty());
    QCOMPARE(int(list.options.what), int(monitor_options::action::list));
    QVERIFY(parse_options({"--list", "--demo"}).error.isEmpty());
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
    QTest::newRow("empty") << "" << int(typed_line::kind::nothing) << QByteArray();
    QTest::newRow("text") << "hello world" << bytes << QByteArray("hello world");
    QTest::newRow("escapes") << R"(AT\r\n\t\\)" << bytes << QByteArray("AT\r\n\t\\");
    QTest::newRow("nul") << R"(a\0b)" << bytes << QByteArray("a\0b", 3);
    QTest::newRow("hex escape") << R"(\x41\x7f\xFF)" << bytes << QByteArray("A\x7f\xff");
    QTest::newRow("utf-8") << QString::fromUtf8("gr\u00fc\u00df") << bytes << QByteArray("gr\xc3\xbc\xc3\x9f");
    QTest::newRow("lone backslash") << R"(end\)" << error << QByteArray();
    QTest::newRow("unknown escape") << R"(\q)" << error << QByteArray();
    QTest::newRow("short hex escape") << R"(\x4)" << error << QByteArray();
    QTest::newRow("bad hex escape") << R"(\xg1)" << error << QByteArray();
    QTest::newRow("hex bytes") << "hex: ca 01 00 14" << bytes << QByteArray("\xca\x01\x00\x14", 4);
    QTest::newRow("hex run, upper case prefix") << "HEX:CA0100,ff" << bytes << QByteArray("\xca\x01\x00\xff", 4);
    QTest::newRow("hex odd digits") << "hex: 1" << error << QByteArray();
    QTest::newRow("hex none") << "hex:  " << error << QByteArray();
    QTest::newRow("hex not hex") << "hex: zz" << error << QByteArray();
    QTest::newRow("hex with 0x") << "hex: 0x01" << error << QByteArray();
}

void test_monitor_text::raw_lines()
{
    QFETCH(QString, line);
    const typed_line parsed = parse_raw_line(line);
    QTEST(int(parsed.what), "kind");
    QTEST(parsed.bytes, "bytes");
    QCOMPARE(parsed.error.isEmpty(), parsed.what != typed_line::kind::error);
}

void test_monitor_text::frame_lines_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("user_byte");
    QTest::addColumn<QList<int>>("words");

    QTest::newRow("user byte only") << "7" << true << 7 << QList<int>{0, 0, 0, 0, 0, 0, 0, 0};
    QTest::newRow("all nine") << "5 0x1234 0 0 0 0 0 0 0xff" << true << 5
                              << QList<int>{0x1234, 0, 0, 0, 0, 0, 0, 0xff};
    QTest::newRow("commas, limits") << "255,65535, 0X10" << true << 255 << QList<int>{65535, 16, 0, 0, 0, 0, 0, 0};
    QTest::newRow("leading zero is decimal") << "010 010" << true << 10 << QList<int>{10, 0, 0, 0, 0, 0, 0, 0};
    QTest::newRow("user byte 256") << "256" << false << 0 << QList<int>();
    QTest::newRow("word 65536") << "1 65536" << false << 0 << QList<int>();
    QTest::newRow("negative") << "1 -1" << false << 0 << QList<int>();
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
    if (!ok)
        return;
    QTEST(int(parsed.user_byte), "user_byte");
    QList<int> words;
    for (quint16 w : parsed.words)
        words << w;
    QTEST(words, "words");
    QCOMPARE(parse_frame_line(" \t").what, typed_line::kind::nothing);
}

void test_monitor_text::hex_dump_layout()
{
    QCOMPARE(hex_dump(QByteArray()), QStringList());
    const QStringList lines = hex_dump(QByteArray("0123456789abcdef\x01\x7f\x80 ~", 21));
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0], QStringLiteral("  0000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|"));
    QCOMPARE(lines[1], QStringLiteral("  0010  01 7f 80 20 7e                                    |... ~|"));
}

void test_monitor_text::frame_text_and_sum()
{
    ZrSerialFrame frame = {};
    frame.user_byte = 0x05;
    frame.data[0] = 0x1234;
    frame.data[7] = 0x00FF;
    QCOMPARE(int(frame_sum(frame)), 0x4A);
    frame.check_sum = 0x4A;
    QCOMPARE(frame_text(frame),
             QStringLiteral("user 0x05  data 0x1234 0x0000 0x0000 0x0000 0x0000 0x0000 0x0000 0x00ff  sum 0x4a"));

    frame.user_byte = 0xFF;
    for (int i = 0; i < 8; ++i)
        frame.data[i] = 0xFFFF;
    QCOMPARE(int(frame_sum(frame)), 0xEF); // 17 x 255 wraps
}

QTEST_GUILESS_MAIN(test_monitor_text)
#include "test_monitor_text.moc"
