// SPDX-License-Identifier: MIT
// Encoding and decoding of single frames against hand-worked byte vectors.
#include "zr_frame_codec.h"

#include <QtTest/QtTest>

#include <array>

// Lets the record be a QTest column and be fetched with QFETCH. The macro has to stand at global
// scope, ahead of the first use of the type in a column.
Q_DECLARE_METATYPE(ZrSerialFrame)

namespace {

// Copies the record as it lies in memory, so a comparison covers all fields at once and also their
// byte order.
QByteArray bytes_of(const ZrSerialFrame& record)
{
    return QByteArray(reinterpret_cast<const char*>(&record), int(sizeof record));
}

ZrSerialFrame make_record(quint8 user_byte, const std::array<quint16, 8>& words)
{
    // Cleared first, so the header fields and the checksum start from zero rather than from
    // whatever was in memory.
    ZrSerialFrame record;
    std::memset(&record, 0, sizeof record);
    record.user_byte = user_byte;
    for (int i = 0; i < 8; ++i)
        record.data[i] = words[size_t(i)];
    return record;
}

// The sample the vectors below are worked out for: user_byte 0x05,
// word 0 = 0x1234, word 7 = 0x00FF.
ZrSerialFrame sample_record()
{
    return make_record(0x05, {0x1234, 0, 0, 0, 0, 0, 0, 0x00FF});
}

// Head CA01, length 0014 (20), data_len 14 and its complement EB, checksum, user byte, then the
// words high byte first. The checksum is the low byte of the sum over user byte and words: 05 + 12
// + 34 + FF = 14A, so 4A.
const QByteArray sample_line = QByteArray::fromHex("CA01001414EB4A051234"
                                                   "000000000000000000000000"
                                                   "00FF");

} // namespace

// Hand-worked vectors pin encode and decode separately, and only then is one run against the
// other. A round trip alone would still pass if both made the same mistake, such as swapping the
// same two fields.
class test_frame_codec : public QObject
{
    Q_OBJECT

private slots:
    void encode_writes_line_bytes_data();
    void encode_writes_line_bytes();
    void encode_leaves_record_in_line_order();
    void decode_body_data();
    void decode_body();
    void decode_reverses_encode_data();
    void decode_reverses_encode();
    void checksum_covers_payload_bits_data();
    void checksum_covers_payload_bits();
};

void test_frame_codec::encode_writes_line_bytes_data()
{
    QTest::addColumn<ZrSerialFrame>("record");
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("all zero") << make_record(0, {})
                              << QByteArray::fromHex("CA01001414EB0000") + QByteArray(16, '\0');
    QTest::newRow("user byte and two words") << sample_record() << sample_line;
    // Seventeen bytes of FF add up to 10EF, of which EF is kept.
    QTest::newRow("checksum wraps")
        << make_record(0xFF, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF})
        << QByteArray::fromHex("CA01001414EBEFFF") + QByteArray(16, '\xFF');

    ZrSerialFrame junk = sample_record();
    junk.head = 0xBEEF;
    junk.length = 0x7777;
    junk.data_len = 3;
    junk.data_len_inv = 3;
    junk.check_sum = 0x99;
    QTest::newRow("sender's header fields are overwritten") << junk << sample_line;
}

void test_frame_codec::encode_writes_line_bytes()
{
    QFETCH(ZrSerialFrame, record);
    QFETCH(QByteArray, line);

    // Two spare bytes follow the frame; they must still be 55 afterwards, which shows that encode
    // stays within frame_size.
    QByteArray out(zr_frame::frame_size + 2, '\x55');
    zr_frame::encode(record, out.data());

    QCOMPARE(out.left(zr_frame::frame_size), line);
    QCOMPARE(out.mid(zr_frame::frame_size), QByteArray(2, '\x55'));
    // The host's record keeps the line order it was converted to.
    QCOMPARE(bytes_of(record), line);
}

void test_frame_codec::encode_leaves_record_in_line_order()
{
    ZrSerialFrame record = sample_record();
    char out[zr_frame::frame_size];
    zr_frame::encode(record, out);

    // Encode converts the caller's record too, so on a little-endian host the 16-bit fields now
    // read swapped: 0xCA01 as 0x01CA, 0x1234 as 0x3412. Single-byte fields read as before.
    QCOMPARE(quint16(record.head), quint16(0x01CA));
    QCOMPARE(quint16(record.length), quint16(0x1400));
    QCOMPARE(quint16(record.data[0]), quint16(0x3412));
    QCOMPARE(quint16(record.data[7]), quint16(0xFF00));
    QCOMPARE(int(record.data_len), 20);
    QCOMPARE(int(record.data_len_inv), 0xEB);
    QCOMPARE(int(record.check_sum), 0x4A);
    QCOMPARE(int(record.user_byte), 0x05);
}

void test_frame_codec::decode_body_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("record"); // expected, host order

    // Memory image on a little-endian host: 0xCA01 lies as 01 CA and 20 as 14 00. The body passed
    // in starts after these two fields, so decode_body has to fill them in itself.
    const QByteArray sample_host = QByteArray::fromHex("01CA1400" "14EB4A05" "3412"
                                                       "000000000000000000000000"
                                                       "FF00");
    QTest::newRow("sample") << sample_line.mid(4) << true << sample_host;

    // Bytes 0 and 1 of the body are bytes 4 and 5 of the record. 33 and 00 are no complements, yet
    // the body counts as valid and both values are passed on.
    QByteArray odd_len = sample_line.mid(4);
    odd_len[0] = '\x33';
    odd_len[1] = '\x00';
    QByteArray odd_len_host = sample_host;
    odd_len_host[4] = '\x33';
    odd_len_host[5] = '\x00';
    QTest::newRow("data_len and data_len_inv kept as received") << odd_len << true << odd_len_host;

    QByteArray wrong_sum = sample_line.mid(4);
    wrong_sum[2] = '\x4B';
    QTest::newRow("checksum one too high") << wrong_sum << false << QByteArray();

    QTest::newRow("wrapped checksum")
        << QByteArray::fromHex("14EBEFFF") + QByteArray(16, '\xFF') << true
        << QByteArray::fromHex("01CA1400" "14EBEFFF") + QByteArray(16, '\xFF');
}

void test_frame_codec::decode_body()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, valid);
    QFETCH(QByteArray, record);

    ZrSerialFrame out;
    // Prefilled with 55, so a field that decode_body leaves unset shows up in the comparison.
    std::memset(&out, 0x55, sizeof out);
    QCOMPARE(zr_frame::decode_body(body.constData(), out), valid);
    if (valid)
        QCOMPARE(bytes_of(out), record);
}

void test_frame_codec::decode_reverses_encode_data()
{
    QTest::addColumn<ZrSerialFrame>("record");

    QTest::newRow("all zero") << make_record(0, {});
    QTest::newRow("sample") << sample_record();
    QTest::newRow("all ones")
        << make_record(0xFF, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF});
    // Neighbouring bytes differ, so a swap or shift shows. The last word equals the head value,
    // which must pass as ordinary payload.
    QTest::newRow("distinct bytes")
        << make_record(0x5A, {0x0102, 0x0304, 0x0506, 0x0708, 0x090A, 0x0B0C, 0x0D0E, 0xCA01});
}

void test_frame_codec::decode_reverses_encode()
{
    QFETCH(ZrSerialFrame, record);

    // Encode converts its argument in place, so it gets a copy and the original stays in host
    // order for the expected record.
    ZrSerialFrame sent = record;
    char line[zr_frame::frame_size];
    zr_frame::encode(sent, line);

    // The sender's record as encoding steps 1 and 2 leave it, still in host order.
    ZrSerialFrame expected = record;
    expected.head = 0xCA01;
    expected.length = 20;
    expected.data_len = 20;
    expected.data_len_inv = 0xEB;
    // Taken from the encoded line, after four sync bytes and the two length bytes; the vectors
    // above check its value.
    expected.check_sum = quint8(line[6]);

    ZrSerialFrame decoded;
    QVERIFY(zr_frame::decode_body(line + zr_frame::sync_size, decoded));
    QCOMPARE(bytes_of(decoded), bytes_of(expected));
}

void test_frame_codec::checksum_covers_payload_bits_data()
{
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("sample") << sample_line.mid(4);
    QTest::newRow("all ones") << QByteArray::fromHex("14EBEFFF") + QByteArray(16, '\xFF');
    QTest::newRow("all zero") << QByteArray::fromHex("14EB0000") + QByteArray(16, '\0');
}

void test_frame_codec::checksum_covers_payload_bits()
{
    QFETCH(QByteArray, body);
    ZrSerialFrame out;
    // The untouched body must decode first, or a rejected flip would prove nothing.
    QVERIFY(zr_frame::decode_body(body.constData(), out));

    // Body bytes 0 and 1 (data_len, data_len_inv) are not covered; bytes 2
    // (check_sum) to 19 (user_byte and data) are.
    for (int byte = 0; byte < zr_frame::body_size; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            QByteArray flipped = body;
            // One bit of a fresh copy changes, which moves the sum by a power of two below 256 and
            // so never cancels out. With all ones, clearing bit 0 of a word byte gives EE against
            // the stored EF.
            flipped[byte] = char(flipped[byte] ^ (1 << bit));
            const bool covered = byte >= 2;
            const bool valid = zr_frame::decode_body(flipped.constData(), out);
            QVERIFY2(valid != covered,
                     qPrintable(QStringLiteral("body byte %1 bit %2").arg(byte).arg(bit)));
            if (valid) {
                // A flip in the two uncovered bytes is accepted, and the changed value has to
                // reach the record.
                QCOMPARE(int(out.data_len), int(quint8(flipped[0])));
                QCOMPARE(int(out.data_len_inv), int(quint8(flipped[1])));
            }
        }
    }
}

// Runs without an application object, as the codec calls need no event loop.
QTEST_APPLESS_MAIN(test_frame_codec)
#include "test_frame_codec.moc"
