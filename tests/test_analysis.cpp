// SPDX-License-Identifier: MIT
// The frame analyser on its own: its meta-object, the worker that finds
// frames in the blocks handed in, its frame sink, encoding for sending, and
// what destroying it leaves behind.
#include "zr_analysis.h"

#include <QElapsedTimer>
#include <QMetaMethod>
#include <QThread>
#include <QtTest/QtTest>

#include <atomic>
#include <mutex>
#include <chrono>
#include <thread>

Q_DECLARE_METATYPE(QMetaMethod::MethodType)

namespace {

const QString port_name = QStringLiteral("ttyUSB3");

QByteArray bytes_of(const ZrSerialFrame& record)
{
    return QByteArray(reinterpret_cast<const char*>(&record), int(sizeof record));
}

ZrSerialFrame numbered_record(int n)
{
    ZrSerialFrame record;
    std::memset(&record, 0, sizeof record);
    record.user_byte = quint8(n);
    record.data[0] = quint16(n);
    record.data[1] = quint16(n >> 16);
    record.data[7] = quint16(0xCA01); // a sync mark inside the payload must not matter
    return record;
}

// Frames 0..count-1 with noise in front of most of them, the noise ending in
// a partial sync pattern now and then; and the records a receiver should get.
struct stream
{
    QByteArray bytes;
    QList<QByteArray> records;
};

stream numbered_stream(int count)
{
    static const QByteArray noise[] = {QByteArray(), QByteArray::fromHex("00FF1314"),
                                       QByteArray::fromHex("CA"), QByteArray::fromHex("CA01"),
                                       QByteArray::fromHex("CA0100"), QByteArray::fromHex("CA0213CA01CA")};
    stream out;
    for (int n = 0; n < count; ++n) {
        ZrSerialFrame record = numbered_record(n);
        char line[zr_frame::frame_size];
        zr_frame::encode(record, line);
        zr_frame::swap_byte_order(record); // back to host order, as decoded
        out.bytes += noise[n % 6];
        out.bytes.append(line, zr_frame::frame_size);
        out.records.append(bytes_of(record));
    }
    return out;
}

// What the analyser emitted, received queued on the test thread as the
// channel receives it.
struct frame_log
{
    QList<QString> names;
    QList<QSharedPointer<ZrSerialFrame>> frames;
    std::atomic<int> emitted_elsewhere{0}; // on a thread other than the analyser's
};

void attach(zr_analysis& analysis, QObject& context, frame_log& log)
{
    QObject::connect(&analysis, &zr_analysis::signal_data_recv, &context,
                     [&log](const QString& sn, QSharedPointer<ZrSerialFrame> frame) {
                         log.names.append(sn);
                         log.frames.append(frame);
                     },
                     Qt::QueuedConnection);
    QObject::connect(&analysis, &zr_analysis::signal_data_recv, [&log, own = analysis.thread()] {
        if (QThread::currentThread() != own)
            ++log.emitted_elsewhere;
    });
}

void feed(zr_analysis& analysis, const QByteArray& bytes)
{
    analysis.on_serial_data_recv(port_name, QSharedPointer<QByteArray>::create(bytes));
}

} // namespace

class test_analysis : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void meta_object_shape();
    void meta_methods_data();
    void meta_methods();

    void null_handles_do_nothing();
    void frames_come_out_in_order_data();
    void frames_come_out_in_order();
    void send_emits_line_bytes_data();
    void send_emits_line_bytes();
    void destruction_stops_emitting_data();
    void destruction_stops_emitting();
    void release_from_another_thread();
    void sink_takes_whole_passes();
    void end_stream_forgets_a_cut_frame();
};

void test_analysis::initTestCase()
{
    // As the manager does before any channel exists.
    qRegisterMetaType<QSharedPointer<QByteArray>>();
    qRegisterMetaType<QSharedPointer<ZrSerialFrame>>();
}

void test_analysis::meta_object_shape()
{
    const QMetaObject& meta = zr_analysis::staticMetaObject;
    QCOMPARE(meta.className(), "zr_analysis");
    QCOMPARE(meta.superClass(), &QObject::staticMetaObject);
    QCOMPARE(meta.methodCount() - meta.methodOffset(), 4);
    QCOMPARE(meta.propertyCount() - meta.propertyOffset(), 0);
    QCOMPARE(meta.enumeratorCount() - meta.enumeratorOffset(), 0);
    QCOMPARE(meta.constructorCount(), 0);
}

void test_analysis::meta_methods_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QMetaMethod::MethodType>("kind");
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<QByteArrayList>("names");

    QTest::newRow("frame received") << 0 << QMetaMethod::Signal
                                    << QByteArray("signal_data_recv(QString,QSharedPointer<ZrSerialFrame>)")
                                    << QByteArrayList{"sn", "zr_data_ptr_"};
    QTest::newRow("block to send") << 1 << QMetaMethod::Signal
                                   << QByteArray("signal_data_send(QSharedPointer<QByteArray>)")
                                   << QByteArrayList{"data_ptr_"};
    QTest::newRow("bytes received") << 2 << QMetaMethod::Slot
                                    << QByteArray("on_serial_data_recv(QString,QSharedPointer<QByteArray>)")
                                    << QByteArrayList{"sn", "data_ptr_"};
    QTest::newRow("frame to send") << 3 << QMetaMethod::Slot
                                   << QByteArray("on_data_send(QSharedPointer<ZrSerialFrame>)")
                                   << QByteArrayList{"zr_data_ptr"};
}

void test_analysis::meta_methods()
{
    QFETCH(int, index);
    QFETCH(QMetaMethod::MethodType, kind);
    QFETCH(QByteArray, signature);
    QFETCH(QByteArrayList, names);

    const QMetaObject& meta = zr_analysis::staticMetaObject;
    const QMetaMethod method = meta.method(meta.methodOffset() + index);
    QCOMPARE(method.methodSignature(), signature);
    QCOMPARE(method.methodType(), kind);
    QCOMPARE(method.access(), QMetaMethod::Public);
    QCOMPARE(method.parameterNames(), names);
    // Queued delivery looks the handle types up by the names in the signature.
    for (int i = 0; i < method.parameterCount(); ++i)
        QVERIFY2(method.parameterType(i) != QMetaType::UnknownType, method.parameterTypes().at(i));
}

void test_analysis::null_handles_do_nothing()
{
    zr_analysis analysis;
    QObject context;
    frame_log log;
    attach(analysis, context, log);
    int blocks = 0;
    connect(&analysis, &zr_analysis::signal_data_send, [&blocks] { ++blocks; });

    analysis.on_data_send(QSharedPointer<ZrSerialFrame>());
    QCOMPARE(blocks, 0);

    // A null block between the halves of a frame neither breaks nor adds to it.
    const stream one = numbered_stream(1);
    feed(analysis, one.bytes.left(10));
    analysis.on_serial_data_recv(port_name, QSharedPointer<QByteArray>());
    feed(analysis, one.bytes.mid(10));
    QTRY_COMPARE_WITH_TIMEOUT(log.frames.size(), 1, 10000);
    QCOMPARE(bytes_of(*log.frames.first()), one.records.first());
    QCOMPARE(log.names.first(), port_name);
}

void test_analysis::frames_come_out_in_order_data()
{
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("block_size"); // 0: the whole stream in one block
    QTest::addColumn<int>("pause_us");   // between blocks

    QTest::newRow("one block") << 2000 << 0 << 0;
    QTest::newRow("single bytes") << 500 << 1 << 0;
    QTest::newRow("blocks of 7") << 2000 << 7 << 0;
    QTest::newRow("blocks of 24") << 2000 << 24 << 0;
    QTest::newRow("blocks of 25") << 2000 << 25 << 0;
    QTest::newRow("blocks of 4096") << 20000 << 4096 << 0;
    // Larger than a turn: the rest of each is scanned in later turns.
    QTest::newRow("blocks of 40000") << 20000 << 40000 << 0;
    QTest::newRow("single bytes, paused") << 10 << 1 << 300;
    QTest::newRow("blocks of 13, paused") << 30 << 13 << 2000;
}

void test_analysis::frames_come_out_in_order()
{
    QFETCH(int, frames);
    QFETCH(int, block_size);
    QFETCH(int, pause_us);

    zr_analysis analysis;
    QObject context;
    frame_log log;
    attach(analysis, context, log);

    const stream s = numbered_stream(frames);
    const int step = block_size > 0 ? block_size : s.bytes.size();
    for (int at = 0; at < s.bytes.size(); at += step) {
        feed(analysis, s.bytes.mid(at, step));
        if (pause_us)
            std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    }

    QTRY_VERIFY_WITH_TIMEOUT(log.frames.size() >= frames, 30000);
    QTest::qWait(20); // anything extra would show up now
    QCOMPARE(log.frames.size(), frames);
    // No thread of its own: frames come from the thread that handed the bytes in.
    QCOMPARE(log.emitted_elsewhere.load(), 0);
    QSet<const ZrSerialFrame*> distinct;
    for (int n = 0; n < frames; ++n) {
        QVERIFY2(bytes_of(*log.frames[n]) == s.records[n],
                 qPrintable(QStringLiteral("frame %1: %2").arg(n).arg(QString(bytes_of(*log.frames[n]).toHex(' ')))));
        QCOMPARE(log.names[n], port_name);
        distinct.insert(log.frames[n].data());
    }
    // Every frame is a record of its own, not a buffer the worker reuses.
    QCOMPARE(distinct.size(), frames);
}

void test_analysis::send_emits_line_bytes_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QByteArray>("line");

    ZrSerialFrame sample;
    std::memset(&sample, 0, sizeof sample);
    sample.user_byte = 0x05;
    sample.data[0] = 0x1234;
    sample.data[7] = 0x00FF;
    const QByteArray sample_line = QByteArray::fromHex("CA01001414EB4A051234") + QByteArray(12, '\0')
                                   + QByteArray::fromHex("00FF");
    QTest::newRow("sample") << bytes_of(sample) << sample_line;

    ZrSerialFrame junk = sample;
    junk.head = 0xBEEF;
    junk.length = 3;
    junk.data_len = 0;
    junk.check_sum = 0x11;
    QTest::newRow("sender's header ignored") << bytes_of(junk) << sample_line;
}

void test_analysis::send_emits_line_bytes()
{
    QFETCH(QByteArray, record);
    QFETCH(QByteArray, line);

    zr_analysis analysis;
    QList<QSharedPointer<QByteArray>> blocks;
    QList<QThread*> threads;
    connect(&analysis, &zr_analysis::signal_data_send, [&](QSharedPointer<QByteArray> block) {
        blocks.append(block);
        threads.append(QThread::currentThread());
    });

    QVERIFY(record.size() == int(sizeof(ZrSerialFrame)));
    auto frame = QSharedPointer<ZrSerialFrame>::create();
    std::copy(record.cbegin(), record.cend(), reinterpret_cast<char*>(frame.data()));
    analysis.on_data_send(frame);

    // One call, one block, emitted before the call returns.
    QCOMPARE(blocks.size(), 1);
    QVERIFY(blocks.first());
    QCOMPARE(*blocks.first(), line);
    QCOMPARE(threads.first(), QThread::currentThread());
    // The host's record was converted to line order in place.
    QCOMPARE(bytes_of(*frame), line);

    // Sending the same (now line-order) record again encodes what it holds now.
    analysis.on_data_send(frame);
    QCOMPARE(blocks.size(), 2);
    QVERIFY(blocks[0] != blocks[1]);
    QCOMPARE(*blocks[0], line);
}

void test_analysis::destruction_stops_emitting_data()
{
    QTest::addColumn<QByteArray>("backlog");

    QTest::newRow("idle") << QByteArray();
    QTest::newRow("partial frame waiting") << numbered_stream(1).bytes.left(17);
    QTest::newRow("8 MiB of frames") << numbered_stream(8 * 1024 * 1024 / 26).bytes;
    QTest::newRow("8 MiB of noise") << QByteArray(8 * 1024 * 1024, '\x55');
}

void test_analysis::destruction_stops_emitting()
{
    QFETCH(QByteArray, backlog);

    auto* analysis = new zr_analysis;
    std::atomic<bool> destroyed{false};
    std::atomic<int> emitted{0};
    std::atomic<int> emitted_late{0};
    connect(analysis, &zr_analysis::signal_data_recv, [&] {
        ++emitted;
        if (destroyed)
            ++emitted_late;
    });

    // In blocks the size a port read gives, as a channel would hand them in.
    const int block = 64 * 1024;
    for (int at = 0; at < backlog.size(); at += block)
        feed(*analysis, backlog.mid(at, block));

    QElapsedTimer timer;
    timer.start();
    delete analysis;
    const qint64 took_us = timer.nsecsElapsed() / 1000;
    destroyed = true;

    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    QCOMPARE(emitted_late.load(), 0);
    qInfo("destroyed with %d bytes handed in: %lld us, %d frames emitted before",
          int(backlog.size()), took_us, emitted.load());
}

// As a channel releases its analyser: on the channel's thread, not the one
// that made it, with blocks still being parsed. Nothing waits for an event
// loop, and nothing is emitted afterwards.
void test_analysis::release_from_another_thread()
{
    auto* analysis = new zr_analysis;
    std::atomic<int> emitted{0};
    std::atomic<bool> released{false};
    std::atomic<int> emitted_late{0};
    connect(analysis, &zr_analysis::signal_data_recv, [&] {
        ++emitted;
        if (released)
            ++emitted_late;
    });
    QSharedPointer<zr_analysis> owner(analysis);
    const stream frames = numbered_stream(2000);
    for (int i = 0; i < 10; ++i)
        feed(*analysis, frames.bytes);
    std::thread([&, held = std::move(owner)]() mutable {
        held.reset();
        released = true;
    }).join();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    QCOMPARE(emitted_late.load(), 0);
}

// With a sink, every frame of a pass goes to it at once, in line order, and
// the scanned bytes add up to what was handed in.
void test_analysis::sink_takes_whole_passes()
{
    zr_analysis analysis;
    std::mutex mutex;
    QList<QByteArray> records;
    qint64 scanned_total = 0;
    analysis.set_frame_sink([&](const QString& sn, const std::vector<ZrSerialFrame>& frames, qint64 scanned,
                                const zr_frame::scanner::counts&) {
        std::lock_guard<std::mutex> lock(mutex);
        QCOMPARE(sn, port_name);
        for (const ZrSerialFrame& frame : frames)
            records.append(bytes_of(frame));
        scanned_total += scanned;
    });
    std::atomic<int> emitted{0};
    QObject::connect(&analysis, &zr_analysis::signal_data_recv, [&] { ++emitted; });
    const stream frames = numbered_stream(500);
    for (int at = 0; at < frames.bytes.size(); at += 77)
        feed(analysis, frames.bytes.mid(at, 77));
    QTRY_VERIFY_WITH_TIMEOUT([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return records.size() == frames.records.size();
    }(), 10000);
    std::lock_guard<std::mutex> lock(mutex);
    QCOMPARE(records, frames.records);
    QCOMPARE(scanned_total, qint64(frames.bytes.size()));
    QCOMPARE(emitted.load(), 0);
}

// A cut line: a frame begun before end_stream() is not completed by what
// follows, so the next whole frame is found (bodies holding the sync
// pattern would otherwise be read out of step).
void test_analysis::end_stream_forgets_a_cut_frame()
{
    zr_analysis analysis;
    frame_log log;
    attach(analysis, *this, log);
    const stream frames = numbered_stream(6);
    const QByteArray first = frames.bytes.left(frames.bytes.indexOf(QByteArray::fromHex("CA010014")) + 10);
    feed(analysis, first);
    analysis.end_stream();
    // A whole frame, then a second one, right behind the cut.
    ZrSerialFrame record = numbered_record(42);
    char line[zr_frame::frame_size];
    zr_frame::encode(record, line);
    feed(analysis, QByteArray(line, zr_frame::frame_size) + QByteArray(line, zr_frame::frame_size));
    QTRY_COMPARE_WITH_TIMEOUT(log.frames.size(), 2, 10000);
    QTest::qWait(50);
    QCOMPARE(log.frames.size(), 2);
    for (const auto& frame : log.frames)
        QCOMPARE(frame->user_byte, quint8(42));
}

QTEST_GUILESS_MAIN(test_analysis)
#include "test_analysis.moc"
