// The sync hunt over byte streams: what it finds, and that the chunking in
// which the bytes arrive never changes it.
#include "frame_model.h"
#include "zr_frame_codec.h"

#include <QtTest/QtTest>

#include <random>
#include <vector>

namespace {

QByteArray bytes_of(const ZrSerialFrame& record)
{
    return QByteArray(reinterpret_cast<const char*>(&record), int(sizeof record));
}

// A frame as it goes on the line, and the record a receiver should get for it.
struct sample
{
    QByteArray line;
    QByteArray record;
};

sample make_frame(quint8 user_byte, quint16 first_word, quint16 last_word = 0x0F0F)
{
    ZrSerialFrame record;
    std::memset(&record, 0, sizeof record);
    record.user_byte = user_byte;
    record.data[0] = first_word;
    record.data[7] = last_word;
    char line[zr_frame::frame_size];
    zr_frame::encode(record, line);
    zr_frame::swap_byte_order(record); // back to host order
    return {QByteArray(line, zr_frame::frame_size), bytes_of(record)};
}

QByteArray with_bad_checksum(QByteArray line)
{
    line[6] = char(line[6] ^ 0x01);
    return line;
}

// Feeds blocks in order; returns the found records back to back.
QByteArray scan(zr_frame::scanner& scanner, const QList<QByteArray>& blocks)
{
    QByteArray found;
    for (const QByteArray& block : blocks)
        scanner.feed(block.constData(), block.size(),
                     [&](const ZrSerialFrame& record) { found += bytes_of(record); });
    return found;
}

const QByteArray sync = QByteArray::fromHex("CA010014");

} // namespace

class test_frame_scanner : public QObject
{
    Q_OBJECT

private slots:
    void finds_frames_in_any_chunking_data();
    void finds_frames_in_any_chunking();
    void waits_for_the_rest_of_a_body();
    void reset_forgets_a_partial_frame();
    void matches_model_on_random_stream();
};

void test_frame_scanner::finds_frames_in_any_chunking_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArray>("expected"); // records back to back
    QTest::addColumn<int>("final_state");

    const sample a = make_frame(0x05, 0x1234);
    const sample b = make_frame(0x42, 0xBEEF);
    const sample c = make_frame(0xFF, 0xFFFF, 0xFFFF);
    const QByteArray sync_mark = QByteArray::fromHex("CA01");
    const QByteArray sync_end = QByteArray::fromHex("0014");

    QTest::newRow("nothing") << QByteArray() << QByteArray() << 0;
    QTest::newRow("one frame") << a.line << a.record << 0;
    QTest::newRow("three frames back to back")
        << a.line + b.line + c.line << a.record + b.record + c.record << 0;
    QTest::newRow("noise before a frame")
        << QByteArray::fromHex("001122FF140100") + a.line << a.record << 0;
    QTest::newRow("broken sync patterns before a frame")
        << QByteArray::fromHex("CA02CA0114CA010000CA01001500") + a.line << a.record << 0;
    QTest::newRow("stray CA before a frame (CA CA 01 00 14)")
        << QByteArray::fromHex("CA") + a.line << a.record << 0;
    QTest::newRow("stray CA 01 before a frame") << QByteArray::fromHex("CA01") + a.line << a.record << 0;
    QTest::newRow("stray CA 01 00 before a frame")
        << QByteArray::fromHex("CA0100") + a.line << a.record << 0;
    QTest::newRow("wrong checksum, then a valid frame")
        << with_bad_checksum(a.line) + b.line << b.record << 0;

    // The body's last four bytes are a sync pattern; once the body is
    // rejected they are not searched again, so what follows is not a frame.
    const sample ends_in_sync = make_frame(0x01, 0x0000, 0x0014);
    QByteArray tricky = ends_in_sync.line;
    tricky[20] = '\xCA';
    tricky[21] = '\x01';
    QTest::newRow("rejected body is not searched again")
        << with_bad_checksum(tricky) + b.line.mid(4) << QByteArray() << 0;

    const sample holds_sync = make_frame(0x07, 0xCA01, 0x0014);
    QTest::newRow("sync pattern inside a valid body")
        << holds_sync.line + b.line << holds_sync.record + b.record << 0;

    // A frame cut short on the line completes its body from the next frame,
    // fails its checksum and takes that frame's sync with it.
    QTest::newRow("truncated frame swallows the next one")
        << a.line.left(14) + b.line << QByteArray() << 0;

    QTest::newRow("frame, then CA") << a.line + QByteArray::fromHex("CA") << a.record << -1;
    QTest::newRow("frame, then CA 01") << a.line + sync_mark << a.record << -2;
    QTest::newRow("frame, then CA 01 00") << a.line + QByteArray::fromHex("CA0100") << a.record << -3;
    QTest::newRow("frame, then sync") << a.line + sync << a.record << -4;
    QTest::newRow("frame, then part of a body") << a.line + b.line.left(23) << a.record << -4;
    QTest::newRow("CA 01 CA") << QByteArray::fromHex("CA01CA") << QByteArray() << -1;
    QTest::newRow("CA 01 00 CA") << QByteArray::fromHex("CA0100CA") << QByteArray() << -1;
    QTest::newRow("CA 01 00 15") << QByteArray::fromHex("CA010015") << QByteArray() << 0;
    QTest::newRow("CA 00") << QByteArray::fromHex("CA00") << QByteArray() << 0;
    QTest::newRow("sync end without a start") << sync_end << QByteArray() << 0;
}

void test_frame_scanner::finds_frames_in_any_chunking()
{
    QFETCH(QByteArray, stream);
    QFETCH(QByteArray, expected);
    QFETCH(int, final_state);

    auto check = [&](const QList<QByteArray>& blocks, const QString& how) {
        zr_frame::scanner scanner;
        const QByteArray found = scan(scanner, blocks);
        QVERIFY2(found == expected, qPrintable(how + ": found " + found.toHex(' ')));
        QVERIFY2(scanner.sync_state() == final_state,
                 qPrintable(how + ": state " + QString::number(scanner.sync_state())));
    };

    check({stream}, QStringLiteral("one block"));

    QList<QByteArray> single_bytes;
    for (char byte : stream)
        single_bytes.append(QByteArray(1, byte));
    check(single_bytes, QStringLiteral("one byte per block"));

    for (int split = 0; split <= stream.size(); ++split)
        check({stream.left(split), stream.mid(split)}, QStringLiteral("split at %1").arg(split));
}

void test_frame_scanner::waits_for_the_rest_of_a_body()
{
    const sample a = make_frame(0x05, 0x1234);
    zr_frame::scanner scanner;

    QCOMPARE(scan(scanner, {a.line.left(14)}), QByteArray());
    QCOMPARE(scanner.sync_state(), -4);
    QCOMPARE(scan(scanner, {a.line.mid(14, 9)}), QByteArray());
    QCOMPARE(scanner.sync_state(), -4);
    QCOMPARE(scan(scanner, {a.line.mid(23)}), a.record);
    QCOMPARE(scanner.sync_state(), 0);
}

void test_frame_scanner::reset_forgets_a_partial_frame()
{
    const sample a = make_frame(0x05, 0x1234);
    const sample b = make_frame(0x42, 0xBEEF);
    zr_frame::scanner scanner;

    QCOMPARE(scan(scanner, {a.line.left(14)}), QByteArray());
    scanner.reset();
    QCOMPARE(scanner.sync_state(), 0);
    QCOMPARE(scan(scanner, {a.line.mid(14), b.line}), b.record);
}

// A long stream full of hard cases, in random chunks, against the model.
void test_frame_scanner::matches_model_on_random_stream()
{
    quint64 seed = 0x5EED2024;
    if (qEnvironmentVariableIsSet("ZR_FRAME_SEED"))
        seed = qEnvironmentVariable("ZR_FRAME_SEED").toULongLong(nullptr, 0);
    qInfo("seed %llu (set ZR_FRAME_SEED to repeat another)", static_cast<unsigned long long>(seed));
    std::mt19937_64 rng(seed);
    auto below = [&](unsigned n) { return unsigned(rng() % n); };

    const size_t frames_worth = 200000;
    const size_t stream_size = frames_worth * zr_frame::frame_size;
    std::vector<unsigned char> stream;
    stream.reserve(stream_size + 64);
    auto append = [&](const char* data, int size) { stream.insert(stream.end(), data, data + size); };
    static const unsigned char fragments[][4] = {
        {0xCA, 0, 0, 0}, {0xCA, 0x01, 0, 0}, {0xCA, 0x01, 0x00, 0}, {0xCA, 0x01, 0x00, 0x14}};

    // Valid, corrupted and truncated frames, and noise made mostly of sync fragments.
    while (stream.size() < stream_size) {
        const unsigned kind = below(8);
        if (kind <= 4) {
            ZrSerialFrame record;
            record.user_byte = quint8(rng());
            for (int i = 0; i < 8; ++i)
                record.data[i] = quint16(rng());
            char line[zr_frame::frame_size];
            zr_frame::encode(record, line);
            if (kind == 3) // corrupted: one byte anywhere, sync included
                line[below(zr_frame::frame_size)] ^= char(1 + below(255));
            append(line, kind == 4 ? int(1 + below(zr_frame::frame_size - 1)) : zr_frame::frame_size);
        } else {
            const unsigned pieces = 1 + below(8);
            for (unsigned i = 0; i < pieces; ++i) {
                if (below(2)) {
                    const unsigned f = below(4);
                    append(reinterpret_cast<const char*>(fragments[f]), int(f + 1));
                } else {
                    stream.push_back(static_cast<unsigned char>(rng()));
                }
            }
        }
    }

    frame_model model;
    model.push(stream.data(), stream.size());

    struct found
    {
        ZrSerialFrame record;
        size_t chunk_end;
    };
    std::vector<found> scanned;
    zr_frame::scanner scanner;
    for (size_t offset = 0; offset < stream.size();) {
        // Many small chunks as well as large ones.
        const size_t wanted = 1 + (below(2) ? below(32) : below(4096));
        const size_t size = std::min(wanted, stream.size() - offset);
        const size_t chunk_end = offset + size;
        scanner.feed(reinterpret_cast<const char*>(stream.data() + offset), qsizetype(size),
                     [&](const ZrSerialFrame& record) { scanned.push_back({record, chunk_end}); });
        offset = chunk_end;
    }

    const size_t common = std::min(model.frames.size(), scanned.size());
    for (size_t i = 0; i < common; ++i) {
        if (std::memcmp(&model.frames[i].record, &scanned[i].record, sizeof(ZrSerialFrame)) != 0)
            QFAIL(qPrintable(QStringLiteral("seed %1: frame %2 differs; model found it ending at "
                                            "offset %3, scanner in the chunk ending at %4: %5 vs %6")
                                 .arg(seed).arg(i).arg(model.frames[i].end_offset)
                                 .arg(scanned[i].chunk_end)
                                 .arg(QString(bytes_of(model.frames[i].record).toHex(' ')),
                                      QString(bytes_of(scanned[i].record).toHex(' ')))));
    }
    if (model.frames.size() != scanned.size()) {
        const size_t at = common < model.frames.size() ? model.frames[common].end_offset
                                                       : scanned[common].chunk_end;
        QFAIL(qPrintable(QStringLiteral("seed %1: model found %2 frames, scanner %3; first "
                                        "unmatched one near offset %4")
                             .arg(seed).arg(model.frames.size()).arg(scanned.size()).arg(at)));
    }
    qInfo("%zu bytes, %zu frames", stream.size(), model.frames.size());
    QCOMPARE(scanner.sync_state(), model.state);
    // Guards the generator: a stream that held few frames would prove little.
    QVERIFY2(model.frames.size() > frames_worth / 8,
             qPrintable(QStringLiteral("only %1 frames in the stream").arg(model.frames.size())));
}

QTEST_APPLESS_MAIN(test_frame_scanner)
#include "test_frame_scanner.moc"
