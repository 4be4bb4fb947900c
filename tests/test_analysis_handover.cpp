// SPDX-License-Identifier: MIT
// The analyser's turns: a block that fits a turn is scanned as it is handed
// in, a larger one in turns queued to the analyser's thread, and blocks
// handed in meanwhile wait behind it. The sink sees the frames in line
// order, one turn at a time.
#include "zr_analysis.h"

#include <QtTest/QtTest>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

QByteArray bytes_of(const ZrSerialFrame& record)
{
    return QByteArray(reinterpret_cast<const char*>(&record), int(sizeof record));
}

// Frames 0..count-1 in line bytes, noise between some, and the records
// (host order) a receiver should get.
struct stream
{
    QByteArray bytes;
    QList<QByteArray> records;
};

stream numbered_stream(int count)
{
    static const QByteArray noise[] = {QByteArray(), QByteArray::fromHex("00FF13"), QByteArray::fromHex("CA01")};
    stream out;
    for (int n = 0; n < count; ++n) {
        ZrSerialFrame record;
        std::memset(&record, 0, sizeof record);
        record.user_byte = quint8(n);
        record.data[0] = quint16(n);
        char line[zr_frame::frame_size];
        zr_frame::encode(record, line);
        zr_frame::swap_byte_order(record);
        out.bytes += noise[n % 3];
        out.bytes.append(line, zr_frame::frame_size);
        out.records.append(bytes_of(record));
    }
    return out;
}

} // namespace

class test_analysis_handover : public QObject
{
    Q_OBJECT

private slots:
    void sink_keeps_line_order_data();
    void sink_keeps_line_order();
};

void test_analysis_handover::sink_keeps_line_order_data()
{
    QTest::addColumn<QList<int>>("sizes"); // block sizes, used in turn
    QTest::addColumn<int>("pause_us");     // after each block

    QTest::newRow("small") << QList<int>{77} << 0;
    QTest::newRow("small, paused") << QList<int>{50, 24, 1} << 200;
    QTest::newRow("small behind large") << QList<int>{3000, 24, 24, 13, 77} << 0;
    QTest::newRow("small behind large, paused") << QList<int>{2000, 30, 1, 600} << 300;
    QTest::newRow("large") << QList<int>{5000} << 0;
    QTest::newRow("small behind larger than a turn") << QList<int>{zr_analysis::turn_budget * 3 + 5, 24, 1, 77} << 0;
}

void test_analysis_handover::sink_keeps_line_order()
{
    QFETCH(QList<int>, sizes);
    QFETCH(int, pause_us);

    zr_analysis analysis;
    std::mutex mutex;
    QList<QByteArray> records;
    qint64 scanned_total = 0;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    analysis.set_frame_sink([&](const QString&, const std::vector<ZrSerialFrame>& frames, qint64 scanned,
                                const zr_frame::scanner::counts&) {
        if (inside.fetch_add(1) != 0)
            ++overlaps;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const ZrSerialFrame& frame : frames)
                records.append(bytes_of(frame));
            scanned_total += scanned;
        }
        inside.fetch_sub(1);
    });
    const stream frames = numbered_stream(3000);
    int turn = 0;
    for (int at = 0; at < frames.bytes.size(); ++turn) {
        const int size = sizes[turn % sizes.size()];
        analysis.on_serial_data_recv(QStringLiteral("ttyUSB3"),
                                     QSharedPointer<QByteArray>::create(frames.bytes.mid(at, size)));
        at += size;
        if (pause_us)
            std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    }
    QTRY_VERIFY_WITH_TIMEOUT([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return scanned_total == qint64(frames.bytes.size());
    }(), 30000);
    std::lock_guard<std::mutex> lock(mutex);
    QCOMPARE(records.size(), frames.records.size());
    QCOMPARE(records, frames.records);
    QCOMPARE(overlaps.load(), 0);
}

QTEST_GUILESS_MAIN(test_analysis_handover)
#include "test_analysis_handover.moc"
