// SPDX-License-Identifier: MIT
// loop:// ports through the public API: no device and no rig; every byte
// written comes back as received data.
#include "health_support.h"
#include "zr_port_fixture.h"

#include <QtTest>

#include <vector>

using namespace zr_health;

namespace {

constexpr int wait_ms = 20000; // generous: shared machines

// Every byte value, over and over, to size bytes.
QByteArray every_byte_value(qsizetype size)
{
    QByteArray out(int(size), Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        out[int(i)] = char(i & 0xFF);
    return out;
}

// What a host sees of one port, in order: data and state codes.
class host_view : public QObject
{
public:
    host_view(zr_serial_manager* manager, const QString& name)
        : m_name(name)
    {
        connect(manager, QOverload<const QString&, QSharedPointer<QByteArray>>::of(&zr_serial_manager::signal_data_recv),
                this, [this](const QString& sn, QSharedPointer<QByteArray> data) { on_block(sn, *data); },
                Qt::DirectConnection);
        connect(manager, QOverload<const QString&, QSharedPointer<ZrSerialFrame>>::of(&zr_serial_manager::signal_data_recv),
                this, [this](const QString& sn, QSharedPointer<ZrSerialFrame> frame) {
                    if (sn != m_name)
                        return;
                    frames.append(*frame);
                    order << QStringLiteral("data");
                },
                Qt::DirectConnection);
        connect(manager, &zr_serial_manager::signal_state_changed, this,
                [this](const QString& sn, SerialErrorType code) {
                    if (sn == m_name)
                        order << QStringLiteral("state %1").arg(int(code));
                },
                Qt::DirectConnection);
    }

    zr_serial_manager::data_callback callback()
    {
        return [this](const QString& sn, QSharedPointer<QByteArray> data) { on_block(sn, *data); };
    }

    QByteArray bytes;
    QList<ZrSerialFrame> frames;
    QStringList order; // "data" once per delivery, "state N"

private:
    void on_block(const QString& sn, const QByteArray& data)
    {
        if (sn != m_name)
            return;
        bytes += data;
        if (order.isEmpty() || order.last() != QLatin1String("data"))
            order << QStringLiteral("data");
    }

    QString m_name;
};

} // namespace

class test_loop_ports : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void raw_blocks_come_back_data();
    void raw_blocks_come_back();
    void frames_come_back_data();
    void frames_come_back();
    void settings_and_controls_accepted();
    void never_lost_data();
    void never_lost();
    void paused_reading_holds_the_sender_back();
    void nothing_after_close();
    void malformed_name_data();
    void malformed_name();

private:
    void open_port(const QString& name, int raw_mode, bool with_callback);

    zr_serial_manager* m_manager = nullptr;
    std::unique_ptr<event_log> m_log;
    std::unique_ptr<host_view> m_view;
};

void test_loop_ports::init()
{
    m_manager = zr_singleton<zr_serial_manager>::instance();
    m_log = std::make_unique<event_log>(m_manager);
}

void test_loop_ports::cleanup()
{
    m_view.reset();
    m_log.reset();
    zr_singleton<zr_serial_manager>::uninstance();
    m_manager = nullptr;
}

void test_loop_ports::open_port(const QString& name, int raw_mode, bool with_callback)
{
    m_view = std::make_unique<host_view>(m_manager, name);
    const zr_serial_manager::data_callback callback = m_view->callback();
    QString why;
    QVERIFY2(zr_test::open_port(m_manager, zr_test::make_param(name, raw_mode), &why,
                                with_callback ? &callback : nullptr, wait_ms),
             qPrintable(why));
    QCOMPARE(m_log->trace(name, {"state"}), QStringList{"state 0"});
    QVERIFY(m_manager->stats(name).open);
}

void test_loop_ports::raw_blocks_come_back_data()
{
    QTest::addColumn<int>("block_size");
    QTest::addColumn<bool>("with_callback");
    for (int size : {1, 255, 256, 4097, 65536, 1 << 20}) {
        QTest::addRow("%d bytes, signal", size) << size << false;
        QTest::addRow("%d bytes, callback", size) << size << true;
    }
}

// Every byte value, in blocks up to 1 MiB, comes back exactly and in order.
void test_loop_ports::raw_blocks_come_back()
{
    QFETCH(int, block_size);
    QFETCH(bool, with_callback);
    const QString name = QStringLiteral("loop://raw");
    CHECKED(open_port(name, 1, with_callback));
    const QByteArray one = every_byte_value(block_size);
    QByteArray sent;
    for (int i = 0; i < 4; ++i) {
        QByteArray b = one;
        b[0] = char(i); // blocks told apart
        sent += b;
        QVERIFY(m_manager->on_data_send(name, block(b)));
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_view->bytes.size(), sent.size(), wait_ms);
    QVERIFY(m_view->bytes == sent);
    QTRY_COMPARE_WITH_TIMEOUT(m_manager->stats(name).bytes_sent, quint64(sent.size()), wait_ms);
    const zr_port_stats s = m_manager->stats(name);
    QCOMPARE(s.bytes_received, quint64(sent.size()));
    QCOMPARE(s.bytes_queued, quint64(0));
    QCOMPARE(s.sends_dropped, quint64(0));
}

void test_loop_ports::frames_come_back_data()
{
    QTest::addColumn<bool>("with_callback");
    QTest::newRow("signal") << false;
    QTest::newRow("callback") << true;
}

// Frames sent are decoded from what comes back; with a callback the host
// gets their line bytes.
void test_loop_ports::frames_come_back()
{
    QFETCH(bool, with_callback);
    const QString name = QStringLiteral("loop://frames");
    CHECKED(open_port(name, 0, with_callback));
    QByteArray line;
    const int count = 300;
    for (int i = 0; i < count; ++i) {
        // 0xFF and 0xCA words: escape and sync bytes inside the body.
        const quint16 word = quint16(i % 3 == 0 ? 0xFFFF : i % 3 == 1 ? 0xCA01 : i);
        QVERIFY(m_manager->on_data_send(name, frame_record(quint8(i), word)));
        line += frame_bytes(quint8(i), word);
    }
    if (with_callback) {
        QTRY_COMPARE_WITH_TIMEOUT(m_view->bytes.size(), line.size(), wait_ms);
        QVERIFY(m_view->bytes == line);
        QTRY_COMPARE_WITH_TIMEOUT(m_manager->stats(name).frames_received, quint64(count), wait_ms);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_view->frames.size(), count, wait_ms);
    for (int i = 0; i < count; ++i) {
        const ZrSerialFrame& f = m_view->frames[i];
        const quint16 word = quint16(i % 3 == 0 ? 0xFFFF : i % 3 == 1 ? 0xCA01 : i);
        QCOMPARE(f.user_byte, quint8(i));
        QCOMPARE(f.data[0], word);
        QCOMPARE(f.data[1], quint16(0));
    }
    QCOMPARE(m_manager->stats(name).frames_bad_checksum, quint64(0));
}

// Any valid setting opens, 1.5 stop bits included; every line control is
// taken without a complaint.
void test_loop_ports::settings_and_controls_accepted()
{
    const QString name = QStringLiteral("loop://settings");
    m_view = std::make_unique<host_view>(m_manager, name);
    tagSerialParam param = zr_test::make_param(name);
    param.baud_rate = 12345;
    param.data_bits = 5;
    param.parity = 3;
    param.stop_bits = 3;
    QVERIFY(m_manager->set_flow_control(name, 1));
    QVERIFY(m_manager->set_rts(name, true));
    QCOMPARE(m_manager->open(param), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!m_log->trace(name, {"state"}).isEmpty(), wait_ms);
    QCOMPARE(m_log->trace(name, {"state"}), QStringList{"state 0"});
    QVERIFY(m_manager->set_flow_control(name, 2));
    QVERIFY(m_manager->set_dtr(name, false));
    QVERIFY(m_manager->set_rts(name, false));
    QVERIFY(m_manager->send_break(name, 20));
    // The data path after them shows they have all been handled.
    QVERIFY(m_manager->on_data_send(name, block("after")));
    QTRY_COMPARE_WITH_TIMEOUT(m_view->bytes, QByteArray("after"), wait_ms);
    QCOMPARE(m_log->trace(name, {"error"}), QStringList());

    // A value no line can have is refused like anywhere else.
    const QString bad = QStringLiteral("loop://bad-settings");
    tagSerialParam invalid = zr_test::make_param(bad);
    invalid.data_bits = 9;
    QCOMPARE(m_manager->open(invalid), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!m_log->reasons(bad, "error").isEmpty(), wait_ms);
    QCOMPARE(m_log->trace(bad, {"state", "error"}), (QStringList{"state 2", "error"}));
    QVERIFY2(m_log->reasons(bad, "error").first().contains("data bits"), qPrintable(m_log->reasons(bad, "error").first()));
}

void test_loop_ports::never_lost_data()
{
    QTest::addColumn<bool>("auto_reconnect");
    QTest::newRow("auto-reconnect on") << true;
    QTest::newRow("auto-reconnect off") << false;
}

// Past a reconnect period, a loop is still open, never lost nor restored,
// and closes and opens again under the same name.
void test_loop_ports::never_lost()
{
    QFETCH(bool, auto_reconnect);
    const QString name = QStringLiteral("loop://steady");
    m_manager->set_auto_reconnect(name, auto_reconnect);
    CHECKED(open_port(name, 1, false));
    QTest::qWait(6000);
    QVERIFY(m_manager->on_data_send(name, block("still")));
    QTRY_COMPARE_WITH_TIMEOUT(m_view->bytes, QByteArray("still"), wait_ms);
    zr_port_stats s = m_manager->stats(name);
    QVERIFY2(s.open && s.losses == 0 && s.reopens == 0, qPrintable(describe(s)));
    QCOMPARE(m_log->trace(name), QStringList{"state 0"});

    QCOMPARE(m_manager->close(name), 0);
    m_log->clear();
    CHECKED(open_port(name, 1, false));
    QVERIFY(m_manager->on_data_send(name, block("again")));
    QTRY_COMPARE_WITH_TIMEOUT(m_view->bytes, QByteArray("again"), wait_ms);
}

// With the host's thread busy and a receive limit, the loop stops carrying:
// what is written waits, counts toward the send limit, and once the limit
// is passed later payloads are dropped. Afterwards exactly the payloads
// taken come back, in order.
void test_loop_ports::paused_reading_holds_the_sender_back()
{
    const QString name = QStringLiteral("loop://limits");
    constexpr qint64 receive_limit = 64 * 1024;
    constexpr qint64 send_limit = 1 << 20;
    constexpr int block_size = 64 * 1024;
    constexpr int blocks = 48; // 3 MiB: well past both limits
    QVERIFY(m_manager->set_receive_limit(name, receive_limit));
    QVERIFY(m_manager->set_send_limit(name, send_limit));
    CHECKED(open_port(name, 1, false));

    QByteArray offered;
    for (int i = 0; i < blocks; ++i) {
        QByteArray b = zr_test::pattern(block_size, quint32(i + 1));
        offered += b;
        QVERIFY(m_manager->on_data_send(name, block(b)));
        // The host's thread stays busy: nothing is delivered meanwhile, so
        // the channel's thread catches up with each send on its own.
        QThread::msleep(5);
    }
    zr_port_stats s = m_manager->stats(name);
    QVERIFY2(s.sends_dropped > 0, qPrintable(describe(s)));
    QVERIFY2(s.bytes_queued > quint64(send_limit - block_size), qPrintable(describe(s)));
    QVERIFY2(s.bytes_queued <= quint64(send_limit + block_size), qPrintable(describe(s)));

    const int taken = blocks - int(s.sends_dropped);
    const QByteArray expected = offered.left(taken * block_size);
    QTRY_COMPARE_WITH_TIMEOUT(m_view->bytes.size(), expected.size(), wait_ms);
    QVERIFY(m_view->bytes == expected);
    QTRY_COMPARE_WITH_TIMEOUT(m_manager->stats(name).bytes_queued, quint64(0), wait_ms);
    QCOMPARE(m_manager->stats(name).bytes_sent, quint64(expected.size()));

    // Room again: sends are taken and come back.
    QVERIFY(m_manager->on_data_send(name, block("room")));
    QTRY_VERIFY_WITH_TIMEOUT(m_view->bytes.endsWith("room"), wait_ms);
}

// Data in flight when the host closes never reaches it after SerialClosed.
void test_loop_ports::nothing_after_close()
{
    const QString name = QStringLiteral("loop://closing");
    for (bool with_callback : {false, true}) {
        m_log->clear();
        CHECKED(open_port(name, 1, with_callback));
        m_view->order.clear();
        for (int i = 0; i < 8; ++i)
            QVERIFY(m_manager->on_data_send(name, block(zr_test::pattern(1 << 20, quint32(i)))));
        // Let some come back, then close with the rest in flight.
        QTRY_VERIFY_WITH_TIMEOUT(!m_view->bytes.isEmpty(), wait_ms);
        QCOMPARE(m_manager->close(name), 0);
        QTest::qWait(500);
        QVERIFY(!m_view->order.isEmpty());
        QCOMPARE(m_view->order.last(), QStringLiteral("state 3"));
        QCOMPARE(m_view->order.count(QStringLiteral("state 3")), 1);
        QCOMPARE(m_manager->stats(name).bytes_received, quint64(0)); // closed: no counters
    }
}

void test_loop_ports::malformed_name_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reason_part");
    QTest::newRow("empty") << "loop://" << "no name";
    QTest::newRow("65 characters") << "loop://" + QString(65, QLatin1Char('x')) << "longer than 64";
    QTest::newRow("slash") << "loop://a/b" << "not a loop name";
    QTest::newRow("space") << "loop://a b" << "not a loop name";
    QTest::newRow("colon") << "loop://a:2000" << "not a loop name";
    QTest::newRow("dot dot slash") << "loop://../x" << "not a loop name";
    QTest::newRow("not ASCII") << QString::fromUtf8("loop://caf\xc3\xa9") << "not a loop name";
    QTest::newRow("control character") << QStringLiteral("loop://a\x1b[2J") << "not a loop name";
    QTest::newRow("upper-case scheme") << "LOOP://a" << "unknown scheme";
}

// Refused at once: -1, SerialNotFound, and port_error saying why.
void test_loop_ports::malformed_name()
{
    QFETCH(QString, name);
    QFETCH(QString, reason_part);
    tagSerialParam param = zr_test::make_param(name);
    QCOMPARE(m_manager->open(param), -1);
    QCOMPARE(m_log->trace(name), (QStringList{"state 1", "error"}));
    const QString reason = m_log->reasons(name, "error").value(0);
    QVERIFY2(reason.contains(reason_part), qPrintable(reason));
    QVERIFY(!m_manager->getcomNames().contains(name));
}

QTEST_GUILESS_MAIN(test_loop_ports)

#include "test_loop_ports.moc"
