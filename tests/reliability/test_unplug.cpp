// SPDX-License-Identifier: MIT
// A device that vanishes while bytes flow both ways: the channel must not
// crash, hang or spin on the dead line, close() must work, and the device
// plugged back in under the same name must open and carry data again.
#include "reliability_support.h"
#include "zr_port_fixture.h"
#include "zr_test_support.h"

#include <QCoreApplication>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace zr_reliability;

namespace {

const QString port = QStringLiteral("ttyUSB0");

// Streams to the host and reads what it sends, on a thread of its own, and
// pulls the plug itself once it has written `unplug_after` bytes: the line
// dies mid-stream, with data queued on both sides.
class vanishing_device
{
public:
    vanishing_device(vport::device& device, bool frames, qint64 unplug_after)
        : m_thread([this, &device, frames, unplug_after] {
            QByteArray chunk;
            for (int i = 0; chunk.size() < 4096; ++i)
                chunk += frames ? frame_bytes(quint8(i), quint16(i)) : zr_test::pattern(4096, 7);
            while (m_written < unplug_after) {
                if (device.write(chunk, 20))
                    m_written += chunk.size();
                m_read += device.read(0).size();
            }
            device.unplug();
            m_gone = true;
        })
    {
    }
    ~vanishing_device() { join(); }
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    qint64 written() const { return m_written; }
    qint64 read() const { return m_read; }
    bool gone() const { return m_gone; }

private:
    std::atomic<bool> m_gone{false};
    std::atomic<qint64> m_written{0};
    std::atomic<qint64> m_read{0};
    std::thread m_thread;
};

} // namespace

class test_unplug : public QObject
{
    Q_OBJECT

private slots:
    void init() { VPORT_REQUIRE(); }
    void cleanup() { zr_singleton<zr_serial_manager>::uninstance(); }

    void unplug_while_data_flows_data();
    void unplug_while_data_flows();
};

void test_unplug::unplug_while_data_flows_data()
{
    QTest::addColumn<int>("raw_mode");
    QTest::addColumn<bool>("close_first");
    QTest::newRow("raw, close then open") << 1 << true;
    QTest::newRow("raw, open again without close") << 1 << false;
    QTest::newRow("frame, close then open") << 0 << true;
    QTest::newRow("frame, open again without close") << 0 << false;
}

void test_unplug::unplug_while_data_flows()
{
    QFETCH(int, raw_mode);
    QFETCH(bool, close_first);
    auto dev = vport::plug(port);
    QVERIFY(dev);
    auto* manager = zr_singleton<zr_serial_manager>::instance();
    zr_test::state_log log(manager);
    zr_test::warning_capture warnings;

    qint64 received = 0;
    connect(manager, QOverload<const QString&, QSharedPointer<QByteArray>>::of(&zr_serial_manager::signal_data_recv),
            this, [&](const QString&, QSharedPointer<QByteArray> block) { received += block->size(); });
    connect(manager, QOverload<const QString&, QSharedPointer<ZrSerialFrame>>::of(&zr_serial_manager::signal_data_recv),
            this, [&](const QString&, QSharedPointer<ZrSerialFrame>) { received += 24; });

    tagSerialParam param = zr_test::make_param(port, raw_mode);
    QCOMPARE(zr_test::open_failure(manager, param, nullptr, 20000), QString());
    QCOMPARE(log.codes(port), QList<int>{SerialNoError});

    // The host keeps sending throughout, before and after the plug is pulled.
    QTimer sender;
    int sends = 0;
    connect(&sender, &QTimer::timeout, this, [&] {
        ++sends;
        if (raw_mode)
            manager->on_data_send(port, QSharedPointer<QByteArray>::create(zr_test::pattern(1024, quint32(sends))));
        else
            manager->on_data_send(port, frame_record(quint8(sends), quint16(sends)));
    });
    sender.start(1);

    // ThreadSanitizer relays a frame in about a millisecond: keep its backlog short.
    const qint64 unplug_after = (thread_sanitized ? 256 : 4096) * 1024;
    {
        vanishing_device device(*dev, raw_mode == 0, unplug_after);
        QTRY_VERIFY_WITH_TIMEOUT(device.gone(), 60000);
        device.join();
        qInfo("device wrote %lld bytes and read %lld before it vanished; host got %lld so far",
              device.written(), device.read(), received);
    }
    // What was queued before the plug was pulled is still being delivered
    // (slowly, under a sanitizer); idleness counts from when it is done.
    for (qint64 before = -1; before != received;) {
        before = received;
        QTest::qWait(500);
    }
    sender.stop();

    // A dead line the channel keeps polling would show as a busy thread.
    QTest::qWait(200);
    const double cpu_before = zr_test::process_cpu_seconds();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(2000);
    const double cpu = zr_test::process_cpu_seconds() - cpu_before;
    const double seconds = wall.elapsed() / 1000.0;
    qInfo("after the unplug: %.3f s of CPU in %.3f s (%d sends in all, %lld bytes received)",
          cpu, seconds, sends, received);
    QVERIFY2(cpu < 0.3 * seconds, qPrintable(QStringLiteral("%1 s of CPU in %2 s").arg(cpu).arg(seconds)));
    QCOMPARE(manager->getcomNames(), QStringList{port});
    QCOMPARE(log.codes(port), QList<int>{SerialNoError});

    if (close_first) {
        QCOMPARE(manager->close(port), 0);
        QCOMPARE(log.codes(port).last(), int(SerialClosed));
    }
    // The device comes back under the same name.
    auto again = vport::plug(port);
    QVERIFY(again);
    log.clear();
    QCOMPARE(zr_test::open_failure(manager, param, nullptr, 20000), QString());
    QCOMPARE(log.codes(port), QList<int>{SerialNoError});

    received = 0;
    const QByteArray in = raw_mode ? zr_test::pattern(8192, 3) : frame_bytes(0x5A, 0x1234) + frame_bytes(0x5B, 0x5678);
    QVERIFY(again->write(in));
    QTRY_COMPARE_WITH_TIMEOUT(received, qint64(in.size()), 20000);
    if (raw_mode) {
        QVERIFY(manager->on_data_send(port, QSharedPointer<QByteArray>::create("back again")));
        QCOMPARE(again->read_exact(10, 10000), QByteArray("back again"));
    } else {
        QVERIFY(manager->on_data_send(port, frame_record(0x77, 0x8899)));
        QCOMPARE(again->read_exact(24, 10000), frame_bytes(0x77, 0x8899));
    }
    qInfo("warnings: %d %s", int(warnings.texts().size()), qPrintable(warnings.texts().join(QStringLiteral(" | "))));
    // Only the replacing open may warn ("COM already existed."); the dead line itself is silent.
    QCOMPARE(warnings.texts().size(), close_first ? 0 : 1);
}

VPORT_TEST_MAIN(test_unplug)
#include "test_unplug.moc"
