// SPDX-License-Identifier: MIT
// The host's thread is busy for seconds without an event loop: a port that
// was reopened meanwhile still opens and reports once, and a port with a
// receive limit holds the device back instead of piling up what it sends,
// losing nothing either way.
#include "host_sinks.h"
#include "reliability_support.h"
#include "zr_port_fixture.h"
#include "zr_test_support.h"

#include <QCoreApplication>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <thread>

#include <cerrno>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

using namespace zr_reliability;

namespace {

const QString port = QStringLiteral("ttyUSB0");
constexpr int timeout_ms = 15000;

// Writes a stream on a thread of its own for as long as the host holds it
// back, until it is done or the writer is dropped.
class patient_writer
{
public:
    patient_writer(vport::device& device, QByteArray bytes)
        : m_thread([this, &device, bytes] {
            qint64 at = 0;
            while (at < bytes.size() && !m_stop) {
                const ssize_t n = ::write(device.fd(), bytes.constData() + at, size_t(qMin<qint64>(bytes.size() - at, 65536)));
                if (n > 0) {
                    at += n;
                    m_written = at;
                    continue;
                }
                if (n < 0 && errno != EAGAIN && errno != EINTR)
                    return;
                pollfd pfd{device.fd(), POLLOUT, 0};
                ::poll(&pfd, 1, 100);
            }
            m_ok = at == bytes.size();
        })
    {
    }
    ~patient_writer()
    {
        m_stop = true;
        m_thread.join();
    }
    bool succeeded() const { return m_ok; }
    qint64 written() const { return m_written; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ok{false};
    std::atomic<qint64> m_written{0};
    std::thread m_thread;
};

// Frame i of a stream: its number in the first two words, so order shows.
QByteArray numbered_frame(quint32 i)
{
    const quint16 words[8] = {quint16(i >> 16), quint16(i), 0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666};
    return frame_line(quint8(i), words);
}

void stall(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

class test_stalled_host : public QObject
{
    Q_OBJECT

private slots:
    void init() { VPORT_REQUIRE(); }
    void cleanup() { zr_singleton<zr_serial_manager>::uninstance(); }

    void reopen_while_host_busy_data();
    void reopen_while_host_busy();
    void receive_limit_holds_device_back_data();
    void receive_limit_holds_device_back();
    void receive_limit_holds_empty_messages_back_data();
    void receive_limit_holds_empty_messages_back();
};

void test_stalled_host::reopen_while_host_busy_data()
{
    QTest::addColumn<bool>("with_callback");
    QTest::newRow("reopened without a callback") << false;
    QTest::newRow("reopened with a callback") << true;
}

// The replaced channel's report is still pending when the host stalls
// past the time a channel waits for its predecessor to let go of the port.
void test_stalled_host::reopen_while_host_busy()
{
    QFETCH(bool, with_callback);
    auto dev = vport::plug(port);
    QVERIFY(dev);
    auto* manager = zr_singleton<zr_serial_manager>::instance();
    zr_test::state_log log(manager);
    data_log sink(manager);
    zr_test::warning_capture quiet; // "COM already existed."

    QByteArray by_callback;
    tagSerialParam param = zr_test::make_param(port);
    QCOMPARE(manager->open(param), 0);
    if (with_callback) {
        QCOMPARE(manager->open(param, [&by_callback](const QString&, QSharedPointer<QByteArray> block) {
            by_callback += *block;
        }), 0);
    } else {
        QCOMPARE(manager->open(param), 0);
    }
    stall(4000);
    QTRY_VERIFY_WITH_TIMEOUT(!log.codes(port).isEmpty(), timeout_ms);
    QTest::qWait(1000); // room for a second report
    QVERIFY2(log.codes(port) == QList<int>{SerialNoError}, qPrintable(QStringLiteral("codes ") + codes_text(log.codes(port))));

    const QByteArray bytes = zr_test::pattern(4096, 9);
    QVERIFY(dev->write(bytes));
    const auto got = [&] { return with_callback ? by_callback : sink.bytes(port); };
    QTRY_COMPARE_WITH_TIMEOUT(got().size(), bytes.size(), timeout_ms);
    QCOMPARE(got(), bytes);
}

void test_stalled_host::receive_limit_holds_device_back_data()
{
    QTest::addColumn<int>("raw_mode");
    QTest::addColumn<qint64>("limit");
    QTest::newRow("raw, limit 64 KiB") << 1 << qint64(64 * 1024);
    QTest::newRow("frame, limit 64 KiB") << 0 << qint64(64 * 1024);
    QTest::newRow("raw, unbounded") << 1 << qint64(0);
    QTest::newRow("frame, unbounded") << 0 << qint64(0);
}

// The device writes far more than the limit while the host stalls: the
// host's memory stays flat, and afterwards every byte or frame arrives in
// order.
void test_stalled_host::receive_limit_holds_device_back()
{
    QFETCH(int, raw_mode);
    QFETCH(qint64, limit);
    constexpr int stall_ms = 5000;
    constexpr qint64 growth_bound_kib = 16 * 1024;
    // Frames cost the host a record and an event each; ThreadSanitizer is slow at that.
    const qint64 frames = thread_sanitized ? 20000 : sanitized ? 1000000 : 1500000;
    const qint64 raw_bytes = qint64(thread_sanitized ? 16 : 64) << 20;

    auto dev = vport::plug(port);
    QVERIFY(dev);
    auto* manager = zr_singleton<zr_serial_manager>::instance();
    zr_test::state_log log(manager);
    QObject context;

    QByteArray stream;
    if (raw_mode) {
        stream = zr_test::pattern(raw_bytes, 4);
    } else {
        stream.reserve(int(frames * 24));
        for (quint32 i = 0; i < quint32(frames); ++i)
            stream += numbered_frame(i);
    }
    qint64 received = 0;      // bytes, or frames
    qint64 first_wrong = -1;  // where the order broke
    connect(manager, QOverload<const QString&, QSharedPointer<QByteArray>>::of(&zr_serial_manager::signal_data_recv),
            &context, [&](const QString&, QSharedPointer<QByteArray> block) {
                if (first_wrong < 0
                    && (received + block->size() > stream.size()
                        || std::memcmp(block->constData(), stream.constData() + received, size_t(block->size())) != 0))
                    first_wrong = received;
                received += block->size();
            }, Qt::DirectConnection);
    connect(manager, QOverload<const QString&, QSharedPointer<ZrSerialFrame>>::of(&zr_serial_manager::signal_data_recv),
            &context, [&](const QString&, QSharedPointer<ZrSerialFrame> frame) {
                if (first_wrong < 0 && line_of(*frame) != numbered_frame(quint32(received)))
                    first_wrong = received;
                ++received;
            }, Qt::DirectConnection);

    QVERIFY(manager->set_receive_limit(port, limit));
    tagSerialParam param = zr_test::make_param(port, raw_mode);
    QCOMPARE(zr_test::open_failure(manager, param, nullptr, timeout_ms), QString());
    QCOMPARE(log.codes(port), QList<int>{SerialNoError});

    const qint64 expected = raw_mode ? stream.size() : frames;
    {
        patient_writer writer(*dev, stream);
        // Freed heap from earlier rows would hide the growth.
        malloc_trim(0);
        const qint64 rss_before = rss_kib();
        stall(stall_ms);
        const qint64 growth = rss_kib() - rss_before;
        qInfo("resident size grew by %lld KiB in a %d ms stall (limit %lld bytes); device wrote %lld bytes",
              growth, stall_ms, limit, writer.written());
        // A sanitizer's allocator keeps and returns freed memory on its own schedule.
        if (limit > 0 && !sanitized)
            QVERIFY2(growth < growth_bound_kib,
                     qPrintable(QStringLiteral("+%1 KiB while the host stalled").arg(growth)));
        QVERIFY2(wait_until([&] { return received >= expected; }, 300000),
                 qPrintable(QStringLiteral("%1 of %2 arrived").arg(received).arg(expected)));
        QVERIFY(writer.succeeded());
    }
    QTest::qWait(200);
    QCOMPARE(received, expected);
    QCOMPARE(first_wrong, qint64(-1));
}

void test_stalled_host::receive_limit_holds_empty_messages_back_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("unit"); // the wire bytes of one empty message
    QTest::newRow("lines, bare delimiters") << int(zr_framing_kind::lines) << QByteArray("\n");
    QTest::newRow("cobs, empty packets") << int(zr_framing_kind::cobs) << QByteArray("\x01\x00", 2);
}

// An empty message has no bytes but costs the host a holder each: the
// limit counts that, so a flood of them is held back while the host stalls
// (it was read whole into memory), and afterwards every one arrives.
void test_stalled_host::receive_limit_holds_empty_messages_back()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, unit);
    constexpr int stall_ms = 4000;
    constexpr qint64 limit = 256 * 1024;
    constexpr qint64 growth_bound_kib = 16 * 1024;
    const qint64 messages = thread_sanitized ? 100000 : sanitized ? 500000 : 4000000;

    auto dev = vport::plug(port);
    QVERIFY(dev);
    auto* manager = zr_singleton<zr_serial_manager>::instance();
    zr_test::state_log log(manager);
    QObject context;
    qint64 received = 0, not_empty = 0;
    connect(manager, QOverload<const QString&, QSharedPointer<QByteArray>>::of(&zr_serial_manager::signal_data_recv),
            &context, [&](const QString&, QSharedPointer<QByteArray> block) {
                ++received;
                not_empty += !block->isEmpty();
            }, Qt::DirectConnection);

    zr_framing framing;
    framing.kind = zr_framing_kind(kind);
    QVERIFY(manager->set_framing(port, framing));
    QVERIFY(manager->set_receive_limit(port, limit));
    tagSerialParam param = zr_test::make_param(port, 1);
    QCOMPARE(zr_test::open_failure(manager, param, nullptr, timeout_ms), QString());
    QCOMPARE(log.codes(port), QList<int>{SerialNoError});

    {
        patient_writer writer(*dev, unit.repeated(int(messages)));
        malloc_trim(0);
        const qint64 rss_before = rss_kib();
        stall(stall_ms);
        const qint64 growth = rss_kib() - rss_before;
        qInfo("resident size grew by %lld KiB in a %d ms stall; device wrote %lld bytes", growth, stall_ms,
              writer.written());
        if (!sanitized)
            QVERIFY2(growth < growth_bound_kib, qPrintable(QStringLiteral("+%1 KiB while the host stalled").arg(growth)));
        QVERIFY2(wait_until([&] { return received >= messages; }, 300000),
                 qPrintable(QStringLiteral("%1 of %2 arrived").arg(received).arg(messages)));
        QVERIFY(writer.succeeded());
    }
    QTest::qWait(200);
    QCOMPARE(received, messages);
    QCOMPARE(not_empty, qint64(0));
}

VPORT_TEST_MAIN(test_stalled_host)
#include "test_stalled_host.moc"
