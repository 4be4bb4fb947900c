// SPDX-License-Identifier: MIT
// The device floods the line while the host is slow for a while: in raw
// mode every byte must arrive once and in order, in frame mode (frames with
// random noise between them) every frame the model finds in the stream, in
// order. Memory may grow with what is queued, not with what has passed.
//
// Sizes: ZR_FLOOD_RAW_MIB (default 32) and ZR_FLOOD_FRAMES (default 400000,
// both a sixteenth under ThreadSanitizer);
// scripts/run-flood-full runs 256 MiB and 10 M frames.
#include "../frame_model.h"
#include "reliability_support.h"
#include "zr_port_fixture.h"
#include "zr_test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <thread>

using namespace zr_reliability;

namespace {

const QString port = QStringLiteral("ttyUSB0");
constexpr int slow_phase_ms = 2000;

qint64 env_size(const char* name, qint64 fallback)
{
    bool ok = false;
    const qint64 value = qEnvironmentVariable(name).toLongLong(&ok);
    return ok && value > 0 ? value : fallback;
}

// The bytes of one flood, produced in order and the same every time: random
// bytes, or frames with 0 to 7 random bytes of noise between them.
class flood_stream
{
public:
    flood_stream(bool frames, qint64 size, quint64 seed) : m_frames(frames), m_left(size), m_random(seed) {}

    // Up to n further bytes; empty once the flood is over.
    QByteArray take(int n)
    {
        QByteArray out;
        out.reserve(n);
        if (!m_frames) {
            const qint64 count = qMin<qint64>(n, m_left);
            out.resize(int(count));
            for (qint64 i = 0; i < count; ++i)
                out[int(i)] = next_byte();
            m_left -= count;
            return out;
        }
        while (out.size() < n && (m_left > 0 || !m_pending.isEmpty())) {
            if (m_pending.isEmpty()) {
                const unsigned noise = m_random.below(8);
                for (unsigned i = 0; i < noise; ++i)
                    m_pending.append(next_byte());
                quint16 words[8];
                for (auto& word : words)
                    word = quint16(m_random.next());
                m_pending += frame_line(quint8(m_random.next()), words);
                --m_left;
            }
            const int part = qMin(n - out.size(), m_pending.size());
            out += m_pending.left(part);
            m_pending.remove(0, part);
        }
        return out;
    }

private:
    // Byte by byte, so the stream does not depend on how it is taken.
    char next_byte()
    {
        if (m_bytes_left == 0) {
            m_word = m_random.next();
            m_bytes_left = 8;
        }
        const char byte = char(m_word);
        m_word >>= 8;
        --m_bytes_left;
        return byte;
    }

    bool m_frames;
    quint64 m_word = 0;
    int m_bytes_left = 0;
    qint64 m_left; // bytes, or frames still to make
    random_bytes m_random;
    QByteArray m_pending;
};

// Writes a whole flood to the device on a thread of its own. In frame mode
// it runs the model alongside, to know how many frames are due.
class flood_writer
{
public:
    flood_writer(vport::device& device, bool frames, qint64 size, quint64 seed, int chunk_size, int pause_us)
        : m_thread([this, &device, frames, size, seed, chunk_size, pause_us] {
            flood_stream stream(frames, size, seed);
            frame_model model;
            for (;;) {
                const QByteArray chunk = stream.take(chunk_size);
                if (chunk.isEmpty())
                    break;
                if (frames) {
                    model.push(reinterpret_cast<const unsigned char*>(chunk.constData()), size_t(chunk.size()));
                    m_frames_due += qint64(model.frames.size());
                    model.frames.clear();
                }
                if (!device.write(chunk, 60000)) {
                    m_failed = true;
                    break;
                }
                m_written += chunk.size();
                if (pause_us > 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
            }
            m_done = true;
        })
    {
    }
    ~flood_writer() { m_thread.join(); }
    bool done() const { return m_done; }
    bool failed() const { return m_failed; }
    qint64 written() const { return m_written; }
    qint64 frames_due() const { return m_frames_due; }

private:
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_failed{false};
    std::atomic<qint64> m_written{0};
    std::atomic<qint64> m_frames_due{0};
    std::thread m_thread;
};

// The host: checks each delivery against its own copy of the stream, and
// dawdles (sleeping nine tenths of the time) for the first two seconds.
struct flood_host
{
    flood_host(bool frames, qint64 size, quint64 seed) : expected(frames, size, seed) {}

    flood_stream expected;
    frame_model model;            // frame mode: what the expected stream holds
    size_t next_frame = 0;
    qint64 delivered = 0;         // bytes, or frames
    qint64 position = 0;          // stream offset behind the last delivery
    qint64 deliveries = 0;
    qint64 capacity = 0;          // raw mode: what the delivered blocks held, in bytes
    qint64 peak_in_flight = 0;    // bytes written by the device, not yet delivered
    QString fault;
    QElapsedTimer since_first;
    QElapsedTimer since_nap;

    void dawdle(const flood_writer& writer)
    {
        ++deliveries;
        peak_in_flight = qMax(peak_in_flight, writer.written() - position);
        if (!since_first.isValid()) {
            since_first.start();
            since_nap.start();
        }
        if (since_first.elapsed() < slow_phase_ms && since_nap.elapsed() >= 5) {
            QThread::msleep(45);
            since_nap.start();
        }
    }

    void on_block(const QByteArray& block)
    {
        if (!fault.isEmpty())
            return;
        const QByteArray want = expected.take(block.size());
        if (want != block) {
            fault = QStringLiteral("block of %1 bytes at offset %2 differs from the stream")
                        .arg(block.size()).arg(position);
            return;
        }
        delivered += block.size();
        position = delivered;
    }

    void on_frame(const ZrSerialFrame& frame)
    {
        if (!fault.isEmpty())
            return;
        while (next_frame >= model.frames.size()) {
            model.frames.clear();
            next_frame = 0;
            const QByteArray more = expected.take(65536);
            if (more.isEmpty()) {
                fault = QStringLiteral("frame %1 is one more than the stream holds").arg(delivered);
                return;
            }
            model.push(reinterpret_cast<const unsigned char*>(more.constData()), size_t(more.size()));
        }
        const frame_model::found& want = model.frames[next_frame++];
        if (std::memcmp(&want.record, &frame, sizeof frame) != 0) {
            fault = QStringLiteral("frame %1 differs from the one ending at stream offset %2")
                        .arg(delivered).arg(qint64(want.end_offset));
            return;
        }
        ++delivered;
        position = qint64(want.end_offset);
    }
};

} // namespace

class test_flood : public QObject
{
    Q_OBJECT

private slots:
    void init() { VPORT_REQUIRE(); }
    void cleanup() { zr_singleton<zr_serial_manager>::uninstance(); }

    void flood_with_slow_host_data();
    void flood_with_slow_host();
};

void test_flood::flood_with_slow_host_data()
{
    QTest::addColumn<int>("raw_mode");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("chunk_size"); // what the device writes at a time
    QTest::addColumn<int>("pause_us");   // and how long it waits in between
    // ThreadSanitizer slows each queued frame down to about a millisecond.
    const int scale = thread_sanitized ? 16 : 1;
    const qint64 raw_size = env_size("ZR_FLOOD_RAW_MIB", 32 / scale) * 1024 * 1024;
    QTest::newRow("raw mode") << 1 << raw_size << 65536 << 0;
    // As a slow line delivers: many small blocks, each queued on its own.
    QTest::newRow("raw mode, a trickle of small blocks") << 1 << qint64(512 * 1024) << 32 << 100;
    QTest::newRow("frame mode") << 0 << env_size("ZR_FLOOD_FRAMES", 400000 / scale) << 65536 << 0;
}

void test_flood::flood_with_slow_host()
{
    QFETCH(int, raw_mode);
    QFETCH(qint64, size);
    QFETCH(int, chunk_size);
    QFETCH(int, pause_us);
    const bool frames = raw_mode == 0;
    const quint64 seed = 0xF100D + quint64(raw_mode);
    auto dev = vport::plug(port);
    QVERIFY(dev);
    auto* manager = zr_singleton<zr_serial_manager>::instance();
    zr_test::state_log log(manager);
    tagSerialParam param = zr_test::make_param(port, raw_mode);
    QCOMPARE(zr_test::open_failure(manager, param, nullptr, 20000), QString());
    QCOMPARE(log.codes(port), QList<int>{SerialNoError});

    reset_peak_rss();
    const qint64 rss_at_start = rss_kib();
    flood_host host(frames, size, seed);
    std::unique_ptr<flood_writer> writer;
    connect(manager, QOverload<const QString&, QSharedPointer<QByteArray>>::of(&zr_serial_manager::signal_data_recv),
            this, [&](const QString&, QSharedPointer<QByteArray> block) {
                host.on_block(*block);
                host.capacity += block->capacity();
                host.dawdle(*writer);
            });
    connect(manager, QOverload<const QString&, QSharedPointer<ZrSerialFrame>>::of(&zr_serial_manager::signal_data_recv),
            this, [&](const QString&, QSharedPointer<ZrSerialFrame> frame) {
                host.on_frame(*frame);
                host.dawdle(*writer);
            });

    QElapsedTimer clock;
    clock.start();
    writer.reset(new flood_writer(*dev, frames, size, seed, chunk_size, pause_us));
    auto complete = [&] {
        if (!host.fault.isEmpty() || writer->failed())
            return true;
        if (!writer->done())
            return false;
        return frames ? host.delivered >= writer->frames_due() : host.delivered >= size;
    };
    // No time limit on the whole, only on a standstill.
    while (!complete()) {
        const qint64 before = host.delivered + writer->written();
        if (!wait_until(complete, 30000) && host.delivered + writer->written() == before)
            QFAIL(qPrintable(QStringLiteral("no progress for 30 s: %1 of %2 delivered, %3 bytes written")
                                 .arg(host.delivered).arg(frames ? writer->frames_due() : size)
                                 .arg(writer->written())));
    }
    const double seconds = clock.elapsed() / 1000.0;
    QVERIFY2(host.fault.isEmpty(), qPrintable(host.fault));
    QVERIFY2(!writer->failed(), qPrintable(QStringLiteral("the device could not write for 60 s, after %1 bytes; "
                                                         "%2 delivered")
                                               .arg(writer->written()).arg(host.delivered)));
    // Nothing more may come after the last one due.
    QTest::qWait(200);
    QVERIFY2(host.fault.isEmpty(), qPrintable(host.fault));
    const qint64 due = frames ? writer->frames_due() : size;
    QCOMPARE(host.delivered, due);

    const qint64 peak_growth = (peak_rss_kib() - rss_at_start) * 1024;
    qInfo("%s: %lld %s checked (%lld bytes on the line) in %.1f s, %lld deliveries; "
          "most in flight %.1f MiB; peak memory growth %.1f MiB",
          frames ? "frame mode" : "raw mode", due, frames ? "frames" : "bytes", writer->written(), seconds,
          host.deliveries, host.peak_in_flight / 1048576.0, peak_growth / 1048576.0);

    // What a queued block holds is what it carries: spare room left from
    // reading would multiply the memory a slow host's queue takes.
    if (!frames) {
        qInfo("blocks held %.1f MiB for %.1f MiB of bytes", host.capacity / 1048576.0, due / 1048576.0);
        QVERIFY2(host.capacity <= due + 64 * host.deliveries,
                 qPrintable(QStringLiteral("%1 blocks of %2 bytes in all held %3 bytes")
                                .arg(host.deliveries).arg(due).arg(host.capacity)));
    }

    // A queued frame costs its record, a shared pointer and a queued call,
    // some 16 times its 24 line bytes; a block little more than its bytes.
    // Sanitizers keep freed memory back on purpose, so the bound is theirs to skip.
    if (!sanitized) {
        const qint64 bound = (frames ? 16 : 4) * host.peak_in_flight + 64 * 1024 * 1024;
        QVERIFY2(peak_growth <= bound, qPrintable(QStringLiteral("memory grew by %1 MiB, bound %2 MiB")
                                                      .arg(peak_growth / 1048576.0).arg(bound / 1048576.0)));
    }
}

VPORT_TEST_MAIN(test_flood)
#include "test_flood.moc"
