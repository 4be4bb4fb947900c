// SPDX-License-Identifier: MIT
// What a careless host may hand the library: null and empty payloads, port
// names with path parts, closes of closed ports, sends after close, and line
// settings no port has. Each gets a plain result, and the port keeps working.
#include "reliability_support.h"
#include "zr_port_fixture.h"
#include "zr_test_support.h"

#include <QCoreApplication>
#include <QSerialPort>
#include <QtTest>

#include <climits>

using namespace zr_reliability;

namespace {
const QString port = QStringLiteral("ttyUSB0");

// Whether nobody holds the port: it opens (lock file and all) and closes again.
bool port_is_free(const QString& name)
{
    QSerialPort probe(name);
    const bool opened = probe.open(QIODevice::ReadWrite);
    probe.close();
    return opened;
}
} // namespace

class test_bad_input : public QObject
{
    Q_OBJECT

private slots:
    void init() { VPORT_REQUIRE(); }
    void cleanup() { zr_singleton<zr_serial_manager>::uninstance(); }

    void port_names_with_path_parts_data();
    void port_names_with_path_parts();
    void null_and_empty_payloads_data();
    void null_and_empty_payloads();
    void close_and_send_after_close_data();
    void close_and_send_after_close();
    void out_of_range_line_settings_data();
    void out_of_range_line_settings();

private:
    bool open_and_wait(zr_serial_manager* manager, zr_test::state_log& log, tagSerialParam param);
};

bool test_bad_input::open_and_wait(zr_serial_manager* manager, zr_test::state_log& log, tagSerialParam param)
{
    QString why;
    return zr_test::open_port(manager, param, &why) && log.codes(param.com_name) == QList<int>{SerialNoError};
}

void test_bad_input::port_names_with_path_parts_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("parent directory") << QStringLiteral("../ttyUSB0");
    QTest::newRow("absolute path through the port") << QStringLiteral("/dev/ttyUSB0/");
    QTest::newRow("absolute path past a nul") << QStringLiteral("/dev/ttyUSB0") + QChar(0) + QStringLiteral("x");
    QTest::newRow("relative path") << QStringLiteral("dev/ttyUSB0");
    QTest::newRow("current directory") << QStringLiteral("./ttyUSB0");
    QTest::newRow("trailing slash") << QStringLiteral("ttyUSB0/");
    QTest::newRow("empty") << QString();
    QTest::newRow("embedded nul") << QStringLiteral("ttyUSB0") + QChar(0) + QStringLiteral("x");
}

// Only the names the system lists, and paths that lead to a terminal, open:
// none of these does.
void test_bad_input::port_names_with_path_parts()
{
    QFETCH(QString, name);
    auto dev = vport::plug(port);
    QVERIFY(dev);
    auto* manager = zr_singleton<zr_serial_manager>::instance();
    zr_test::state_log log(manager);

    tagSerialParam param = zr_test::make_param(name);
    QCOMPARE(manager->open(param), -1);
    QCOMPARE(log.codes(name), QList<int>{SerialNotFound});
    QVERIFY(manager->getcomNames().isEmpty());
    QVERIFY(!manager->on_data_send(name, QSharedPointer<QByteArray>::create("x")));
    {
        zr_test::warning_capture warnings;
        QCOMPARE(manager->close(name), -1);
    }
    QCOMPARE(log.codes(name), (QList<int>{SerialNotFound, SerialNotExisted}));
    QCOMPARE(dev->read(200), QByteArray());

    // Nothing of the refused name is left to stand in the port's way.
    QVERIFY(open_and_wait(manager, log, zr_test::make_param(port)));
    QVERIFY(manager->on_data_send(port, QSharedPointer<QByteArray>::create("ok")));
    QCOMPARE(dev->read_exact(2, 10000), QByteArray("ok"));
}

void test_bad_input::null_and_empty_payloads_data()
{
    QTest::addColumn<int>("raw_mode");
    QTest::newRow("raw mode") << 1;
    QTest::newRow("frame mode") << 0;
}

// Null handles and empty blocks of either form are taken (true) and write
// nothing; what the host sends next arrives alone and whole.
void test_bad_input::null_and_empty_payloads()
{
    QFETCH(int, raw_mode);
    auto dev = vport::plug(port);
    QVERIFY(dev);
    auto* manager = zr_singleton<zr_serial_manager>::instance();
    zr_test::state_log log(manager);
    QVERIFY(open_and_wait(manager, log, zr_test::make_param(port, raw_mode)));

    QVERIFY(manager->on_data_send(port, QSharedPointer<QByteArray>()));
    QVERIFY(manager->on_data_send(port, QSharedPointer<QByteArray>::create()));
    QVERIFY(manager->on_data_send(port, QSharedPointer<ZrSerialFrame>()));
    QVERIFY(manager->on_data_send(QString(), QSharedPointer<QByteArray>()) == false);
    QVERIFY(manager->on_data_send(QString(), QSharedPointer<ZrSerialFrame>()) == false);

    QByteArray expected;
    if (raw_mode) {
        expected = "after the bad ones";
        QVERIFY(manager->on_data_send(port, QSharedPointer<QByteArray>::create(expected)));
    } else {
        expected = frame_bytes(0x11, 0x2233);
        QVERIFY(manager->on_data_send(port, frame_record(0x11, 0x2233)));
    }
    QCOMPARE(dev->read_exact(expected.size(), 10000), expected);
    QCOMPARE(dev->read(300), QByteArray());

    // An empty block from the device side is no problem either way.
    QVERIFY(dev->write(QByteArray()));
    QCOMPARE(log.codes(port), QList<int>{SerialNoError});
}

void test_bad_input::close_and_send_after_close_data()
{
    QTest::addColumn<int>("raw_mode");
    QTest::addColumn<bool>("with_callback");
    QTest::newRow("raw") << 1 << false;
    QTest::newRow("raw, callback") << 1 << true;
    QTest::newRow("frame") << 0 << false;
    QTest::newRow("frame, callback") << 0 << true;
}

// Closing again reports SerialNotExisted each time; a send after close is
// refused and writes nothing; data the device sends after the channel has
// ended reaches nobody.
void test_bad_input::close_and_send_after_close()
{
    QFETCH(int, raw_mode);
    QFETCH(bool, with_callback);
    auto dev = vport::plug(port);
    QVERIFY(dev);
    auto* manager = zr_singleton<zr_serial_manager>::instance();
    zr_test::state_log log(manager);
    zr_test::data_log data(manager);
    const auto delivered = [&] { return int(data.block_names().size() + data.frame_names().size()); };

    tagSerialParam param = zr_test::make_param(port, raw_mode);
    if (with_callback) {
        const zr_serial_manager::data_callback callback = data.callback();
        QString why;
        QVERIFY2(zr_test::open_port(manager, param, &why, &callback), qPrintable(why));
        QCOMPARE(log.codes(port), QList<int>{SerialNoError});
    } else {
        QVERIFY(open_and_wait(manager, log, param));
    }

    zr_test::warning_capture warnings;
    QCOMPARE(manager->close(port), 0);
    QCOMPARE(manager->close(port), -1);
    QCOMPARE(manager->close(port), -1);
    QCOMPARE(log.codes(port), (QList<int>{SerialNoError, SerialClosed, SerialNotExisted, SerialNotExisted}));
    QCOMPARE(warnings.texts().size(), 2);
    QVERIFY(manager->getcomNames().isEmpty());

    QVERIFY(!manager->on_data_send(port, QSharedPointer<QByteArray>::create("late")));
    QVERIFY(!manager->on_data_send(port, frame_record(1, 2)));
    QVERIFY(!manager->on_data_send(port, QSharedPointer<QByteArray>()));
    // A read racing with close() may still be delivered; once the channel has
    // let go of the port nothing may be.
    QVERIFY(wait_until([] { return port_is_free(port); }, 20000));
    QVERIFY(dev->write(frame_bytes(3, 4)));
    QTest::qWait(300);
    QCOMPARE(dev->read(0), QByteArray());
    QCOMPARE(delivered(), 0);
}

void test_bad_input::out_of_range_line_settings_data()
{
    QTest::addColumn<int>("raw_mode");
    QTest::addColumn<int>("baud_rate");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("data_bits");
    QTest::addColumn<int>("stop_bits");
    QTest::newRow("negative baud rate") << 1 << -9600 << 0 << 8 << 1;
    QTest::newRow("zero baud rate") << 1 << 0 << 0 << 8 << 1;
    QTest::newRow("huge baud rate") << 1 << INT_MAX << 0 << 8 << 1;
    QTest::newRow("odd baud rate") << 1 << 12345 << 0 << 8 << 1;
    QTest::newRow("unknown parity") << 1 << 9600 << 99 << 8 << 1;
    QTest::newRow("negative parity") << 1 << 9600 << -1 << 8 << 1;
    QTest::newRow("parity 1 (no such value)") << 1 << 9600 << 1 << 8 << 1;
    QTest::newRow("3 data bits") << 1 << 9600 << 0 << 3 << 1;
    QTest::newRow("99 data bits") << 1 << 9600 << 0 << 99 << 1;
    QTest::newRow("0 stop bits") << 1 << 9600 << 0 << 8 << 0;
    QTest::newRow("9 stop bits") << 1 << 9600 << 0 << 8 << 9;
    QTest::newRow("everything wrong, frame mode") << 0 << -1 << 77 << -8 << 42;
    QTest::newRow("raw_mode -1 is raw") << -1 << 9600 << 0 << 8 << 1;
    QTest::newRow("raw_mode 99 is raw") << 99 << 9600 << 0 << 8 << 1;
}

// The port is listed, so open() registers it (0); the outcome of opening
// with such settings is one SerialNoError or SerialOpenFailed, nothing else,
// and close() works either way.
void test_bad_input::out_of_range_line_settings()
{
    QFETCH(int, raw_mode);
    QFETCH(int, baud_rate);
    QFETCH(int, parity);
    QFETCH(int, data_bits);
    QFETCH(int, stop_bits);
    auto dev = vport::plug(port);
    QVERIFY(dev);
    auto* manager = zr_singleton<zr_serial_manager>::instance();
    zr_test::state_log log(manager);

    tagSerialParam param = zr_test::make_param(port, raw_mode);
    param.baud_rate = baud_rate;
    param.parity = parity;
    param.data_bits = data_bits;
    param.stop_bits = stop_bits;
    QCOMPARE(manager->open(param), 0);
    QCOMPARE(manager->getcomNames(), QStringList{port});
    QTRY_VERIFY_WITH_TIMEOUT(!log.codes(port).isEmpty(), 20000);
    QTest::qWait(100);
    const QList<int> codes = log.codes(port);
    QCOMPARE(codes.size(), 1);
    QVERIFY(codes[0] == SerialNoError || codes[0] == SerialOpenFailed);
    qInfo("opened: %s", codes[0] == SerialNoError ? "yes" : "no (SerialOpenFailed)");

    if (codes[0] == SerialNoError && raw_mode != 0) {
        // Open with settings a terminal accepts in some form: bytes still pass.
        QVERIFY(manager->on_data_send(port, QSharedPointer<QByteArray>::create("still works")));
        QCOMPARE(dev->read_exact(11, 10000), QByteArray("still works"));
    } else {
        QVERIFY(manager->on_data_send(port, QSharedPointer<QByteArray>::create("dropped")));
    }
    QCOMPARE(manager->close(port), 0);
    QCOMPARE(log.codes(port).last(), int(SerialClosed));

    // The next open with sound settings is not hindered.
    log.clear();
    QVERIFY(open_and_wait(manager, log, zr_test::make_param(port)));
}

VPORT_TEST_MAIN(test_bad_input)
#include "test_bad_input.moc"
