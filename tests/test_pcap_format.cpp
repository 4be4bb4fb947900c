// SPDX-License-Identifier: MIT
// The capture record format on its own: what a record holds, and the
// checked reading that the replay relies on to refuse a bad file whole.
#include "zr_pcap.h"

#include <QSerialPort>
#include <QtTest>

namespace {

// Shifting picks the bytes low first whatever the host's byte order, so 1 gives 01 00 00 00.
QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char(v >> (8 * i));
    return b;
}

// A file of two records: "ab" sent, "cde" received.
QByteArray sample()
{
    // The records start at 24 and 54: a 24-byte file header, then 16 bytes of record header, 12 of
    // event header and 2 of payload. The second takes 31 bytes, so the file is 85 long.
    return zr_pcap::file_header() + zr_pcap::record(1700000000123456, zr_pcap::data_sent, zr_pcap::rts, "ab")
           + zr_pcap::record(1700000000223456, zr_pcap::data_received, 0, "cde");
}

} // namespace

class test_pcap_format : public QObject
{
    Q_OBJECT
private slots:
    void record_layout();
    void control_lines();
    void reads_back();
    void refuses_data();
    void refuses();
};

void test_pcap_format::record_layout()
{
    const QByteArray h = zr_pcap::file_header();
    // The last four bytes, at offset 20, are the link type: 0xfa, or 250, low byte first.
    QCOMPARE(h.toHex(), QByteArray("d4c3b2a1" "02000400" "00000000" "00000000" "00000400" "fa000000"));
    const QByteArray r = zr_pcap::record(1700000000123456, zr_pcap::data_sent, 0x18, "ab");
    // pcap's header little endian, the event header big endian, then the bytes.
    QCOMPARE(r.toHex(), QByteArray("00f15365" "40e20100" "0e000000" "0e000000"
                                   "6553f100" "0001e240" "01" "18" "0000" "6162"));
}

void test_pcap_format::control_lines()
{
    // -1 is what line_signals() gives when the lines are not known. It has all bits set, so
    // testing it bit by bit would show every line on.
    QCOMPARE(zr_pcap::control_lines(-1), quint8(0));
    QCOMPARE(zr_pcap::control_lines(QSerialPort::ClearToSendSignal | QSerialPort::DataTerminalReadySignal),
             quint8(0x11));
    // These four lines and the two above share no bit: 0x11 and 0x2e together make 0x3f.
    QCOMPARE(zr_pcap::control_lines(QSerialPort::DataCarrierDetectSignal | QSerialPort::DataSetReadySignal
                                    | QSerialPort::RequestToSendSignal | QSerialPort::RingIndicatorSignal),
             quint8(0x2e));
}

void test_pcap_format::reads_back()
{
    const zr_pcap::read_result r = zr_pcap::read_file(sample());
    QVERIFY2(r.ok, qPrintable(r.error));
    QCOMPARE(int(r.records.size()), 2);
    QCOMPARE(r.records[0].offset, qint64(24));
    QCOMPARE(r.records[0].usecs, qint64(1700000000123456));
    QCOMPARE(int(r.records[0].what), int(zr_pcap::data_sent));
    QCOMPARE(int(r.records[0].lines), int(zr_pcap::rts));
    QCOMPARE(r.records[0].payload, QByteArray("ab"));
    // Offsets count from the start of the file and point at a record's own header.
    QCOMPARE(r.records[1].offset, qint64(24 + 16 + 14));
    QCOMPARE(r.records[1].payload, QByteArray("cde"));
    // A header alone is an empty capture.
    QVERIFY(zr_pcap::read_file(zr_pcap::file_header()).ok);
}

void test_pcap_format::refuses_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<QString>("reason");
    const QByteArray good = sample();
    // Start of the second record, 54. The rows that use it keep a whole first record ahead of the
    // bad one, and expect the offset where the bad record starts, not where the data ends.
    const int second = 24 + 16 + 14;
    QTest::newRow("empty") << QByteArray() << qint64(0) << QStringLiteral("not a pcap file");
    QTest::newRow("text") << QByteArray("this is not a capture, it is text") << qint64(0)
                          << QStringLiteral("not a pcap file");
    QByteArray other = good;
    other.replace(20, 4, le32(1)); // Ethernet
    QTest::newRow("other link type") << other << qint64(20) << QStringLiteral("link type 1");
    QTest::newRow("cut in a record header") << good.left(second + 10) << qint64(second)
                                            << QStringLiteral("cut short in a record header");
    QTest::newRow("cut in a record") << good.left(good.size() - 1) << qint64(second)
                                     << QStringLiteral("cut short in a record");
    QByteArray huge = good.left(second);
    huge += le32(0) + le32(0) + le32((1 << 20) + 1) + le32((1 << 20) + 1);
    // The bytes announced are all there, so the size limit is the only ground for refusal, not a
    // cut.
    huge += QByteArray((1 << 20) + 1, '\0');
    QTest::newRow("record over 1 MiB") << huge << qint64(second) << QStringLiteral("over the limit");
    QByteArray tiny = good.left(second);
    // Again complete as announced: 4 bytes, too few for the event header.
    tiny += le32(0) + le32(0) + le32(4) + le32(4) + QByteArray(4, '\0');
    QTest::newRow("no event header") << tiny << qint64(second) << QStringLiteral("shorter than its 12-byte");
}

void test_pcap_format::refuses()
{
    QFETCH(QByteArray, file);
    QFETCH(qint64, offset);
    QFETCH(QString, reason);
    const zr_pcap::read_result r = zr_pcap::read_file(file);
    QVERIFY(!r.ok);
    // Matters most in the rows whose first record is good: it must be dropped too.
    QVERIFY(r.records.empty()); // nothing of a bad file is played
    QCOMPARE(r.error_offset, offset);
    QVERIFY2(r.error.contains(reason), qPrintable(r.error));
}

// No application object is needed, as these tests work on byte arrays in memory, without an event
// loop.
QTEST_APPLESS_MAIN(test_pcap_format)
#include "test_pcap_format.moc"
