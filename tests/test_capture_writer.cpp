// SPDX-License-Identifier: MIT
// The capture writer on its own: what its bounded queue drops and how the
// file marks it, and long blocks cut into records readers take.
#include "zr_capture_writer.h"
#include "zr_pcap.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Pushes blocks through the capture writer into a file in a temporary directory, calls finish(),
// then reads the file back and checks the records. The read has to wait for finish(), because the
// closing capture_complete record is part of what is compared. One test overruns the queue bound
// between two small blocks; the other pushes blocks around the payload limit and joins the pieces
// again.
constexpr qint64 t0 = 1700000000000000;

zr_pcap::read_result read_back(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return zr_pcap::read_file(file.readAll());
}

} // namespace

class test_capture_writer : public QObject
{
    Q_OBJECT
private slots:
    void over_the_queue_bound_is_dropped_and_marked();
    void long_blocks_become_several_records_data();
    void long_blocks_become_several_records();

private:
    QTemporaryDir m_dir;
};

void test_capture_writer::over_the_queue_bound_is_dropped_and_marked()
{
    const QString path = m_dir.filePath(QStringLiteral("bound.pcap"));
    QStringList reports;
    QString why;
    auto writer = zr_capture_writer::create(path, [&](const QString& r) { reports << r; }, &why);
    QVERIFY2(writer, qPrintable(why));
    // More than the queue holds at once can never wait for the disk, however fast it is.
    const QByteArray too_big(int(zr_capture_writer::queue_bytes + 1), 'x');
    writer->push(t0, zr_pcap::data_received, 0, "a");
    // Two refused blocks in a row make one gap: dropped() counts 2, yet there is a single report
    // and a single capture_lost record.
    writer->push(t0 + 1, zr_pcap::data_received, 0, too_big);
    writer->push(t0 + 2, zr_pcap::data_received, 0, too_big);
    writer->push(t0 + 3, zr_pcap::data_received, 0, "b");
    writer->finish();

    QCOMPARE(writer->dropped(), quint64(2));
    QCOMPARE(reports.size(), 1);
    QVERIFY2(reports.first().contains(QStringLiteral("records dropped")), qPrintable(reports.first()));
    const zr_pcap::read_result r = read_back(path);
    QVERIFY2(r.ok, qPrintable(r.error));
    QList<int> events;
    QByteArray received;
    for (const zr_pcap::read_record& rec : r.records) {
        events << rec.what;
        if (rec.what == zr_pcap::data_received)
            received += rec.payload;
    }
    // One mark for the gap, where the gap is.
    QCOMPARE(events, (QList<int>{zr_pcap::data_received, zr_pcap::capture_lost, zr_pcap::data_received,
                                 zr_pcap::capture_complete}));
    // The loss mark's own payload is left out by the filter above, so this is just what survived
    // on either side of the gap.
    QCOMPARE(received, QByteArray("ab"));
}

void test_capture_writer::long_blocks_become_several_records_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("records");
    const int most = int(zr_pcap::max_payload_bytes);
    // An empty block is still written, as one record without payload.
    QTest::newRow("empty") << 0 << 1;
    QTest::newRow("one record's worth") << most << 1;
    QTest::newRow("one byte more") << most + 1 << 2;
    // Three full records and a fourth with the last 5 bytes.
    QTest::newRow("three and a bit") << 3 * most + 5 << 4;
}

void test_capture_writer::long_blocks_become_several_records()
{
    QFETCH(int, size);
    QFETCH(int, records);
    const QString path = m_dir.filePath(QStringLiteral("long.pcap"));
    QString why;
    auto writer = zr_capture_writer::create(path, nullptr, &why);
    QVERIFY2(writer, qPrintable(why));
    QByteArray block(size, Qt::Uninitialized);
    // 7 is odd, so the pattern passes through all 256 byte values before it repeats; a byte lost
    // or doubled at a cut shifts what follows.
    for (int i = 0; i < size; ++i)
        block[i] = char(i * 7);
    writer->push(t0, zr_pcap::data_sent, zr_pcap::dtr, block);
    writer->finish();

    const zr_pcap::read_result r = read_back(path);
    QVERIFY2(r.ok, qPrintable(r.error));
    // The extra one is capture_complete: the 3 * most + 5 row reads back 4 + 1 = 5 records.
    QCOMPARE(int(r.records.size()), records + 1);
    QByteArray sent;
    for (int i = 0; i < records; ++i) {
        const zr_pcap::read_record& rec = r.records[size_t(i)];
        QCOMPARE(int(rec.what), int(zr_pcap::data_sent));
        // The pieces keep the time and line states of the push they came from.
        QCOMPARE(rec.usecs, t0);
        QCOMPARE(int(rec.lines), int(zr_pcap::dtr));
        QVERIFY(rec.payload.size() <= zr_pcap::max_payload_bytes);
        sent += rec.payload;
    }
    QCOMPARE(sent, block);
    QCOMPARE(int(r.records.back().what), int(zr_pcap::capture_complete));
}

QTEST_GUILESS_MAIN(test_capture_writer)
#include "test_capture_writer.moc"
