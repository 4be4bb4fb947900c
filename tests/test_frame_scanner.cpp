// SPDX-License-Identifier: MIT
// The sync hunt over byte streams: what it finds, and that the chunking in
// which the bytes arrive never changes it.
#include "frame_model.h"
#include "zr_frame_codec.h"

#include <QtTest/QtTest>

#include <array>
#include <random>
#include <vector>

namespace {

// Builds streams of good, damaged, cut and noisy frames, feeds them to zr_frame::scanner in many
// chunkings, and checks that the same records come out each time. Expected records are compared
// byte for byte, and the scanner's counters must account for each byte fed. The table-driven tests
// pair a _data slot, which fills the rows, with a slot that replays a row as one block, byte by
// byte and at split points. The later tests also run frame_model over the whole stream at once and
// hold the scanner to its frames, counts and leftover bytes. State carries over between feed
// calls, so a fresh scanner is needed for each chunking.
QByteArray bytes_of(const ZrSerialFrame& record)
{
    return QByteArray(reinterpret_cast<const char*>(&record), int(sizeof record));
}

// A frame as it goes on the line, and the record a receiver should get for it.
struct sample
{
    // All 24 bytes in line order: sync in 0 to 3, checksum in 6, data words from 8 on with the
    // high byte first.
    QByteArray line;
    // The same frame as raw ZrSerialFrame bytes, with its words in host order.
    QByteArray record;
};

// The record is taken after encode, so it holds what encode wrote into it as well as the words
// passed in. That makes it comparable byte for byte with what the scanner delivers.
sample make_frame(quint8 user_byte, const std::array<quint16, 8>& words)
{
    ZrSerialFrame record;
    // Records are compared as raw bytes, so a byte that nobody sets must have a known value.
    std::memset(&record, 0, sizeof record);
    record.user_byte = user_byte;
    for (int i = 0; i < 8; ++i)
        record.data[i] = words[size_t(i)];
    char line[zr_frame::frame_size];
    zr_frame::encode(record, line);
    zr_frame::swap_byte_order(record); // back to host order
    return {QByteArray(line, zr_frame::frame_size), bytes_of(record)};
}

// Sets only the two outer words and leaves the six between them zero, so a test can place bytes at
// line offsets 8 and 9 or 22 and 23 without disturbing the rest.
sample make_frame(quint8 user_byte, quint16 first_word, quint16 last_word = 0x0F0F)
{
    return make_frame(user_byte, {first_word, 0, 0, 0, 0, 0, 0, last_word});
}

// Flips the lowest bit of the stored checksum. The sync stays intact, so the scanner still accepts
// the start and collects a full body before it rejects the frame.
QByteArray with_bad_checksum(QByteArray line)
{
    line[6] = char(line[6] ^ 0x01);
    return line;
}

// Feeds blocks in order; returns the found records back to back.
QByteArray scan(zr_frame::scanner& scanner, const QList<QByteArray>& blocks)
{
    // The scanner belongs to the caller, so a frame begun in one call of scan can be completed in
    // the next. Records are copied out inside the callback.
    QByteArray found;
    for (const QByteArray& block : blocks)
        scanner.feed(block.constData(), block.size(),
                     [&](const ZrSerialFrame& record) { found += bytes_of(record); });
    return found;
}

// The four bytes that start a frame. Used to plant false starts and a sync with no body behind it.
const QByteArray sync = QByteArray::fromHex("CA010014");

// Whatever was fed is in a delivered frame, skipped, or still held.
bool totals_add_up(const zr_frame::scanner& scanner, qint64 fed)
{
    // For example, 51 bytes fed with one frame delivered, 27 bytes skipped and none held gives 24
    // * 1 + 27 + 0 = 51. A byte lost or counted twice breaks the equation even when the right
    // frames were found.
    const zr_frame::scanner::counts& totals = scanner.totals();
    return quint64(fed) == quint64(zr_frame::frame_size) * totals.frames + totals.skipped
                               + quint64(scanner.held());
}

QString totals_text(const zr_frame::scanner& scanner)
{
    const zr_frame::scanner::counts& totals = scanner.totals();
    return QStringLiteral("frames %1, bad checksums %2, skipped %3, held %4")
        .arg(totals.frames).arg(totals.bad_checksum).arg(totals.skipped).arg(scanner.held());
}

} // namespace

class test_frame_scanner : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls the slot ending in _data first and then runs its partner once for each row, so
    // the column names must match the QFETCH names and types.
    void finds_frames_in_any_chunking_data();
    void finds_frames_in_any_chunking();
    void finds_every_real_frame_data();
    void finds_every_real_frame();
    void waits_for_the_rest_of_a_body();
    void reset_forgets_a_partial_frame();
    void matches_model_on_random_stream();
};

void test_frame_scanner::finds_frames_in_any_chunking_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArray>("expected"); // records back to back
    // What sync_state must report once the stream is used up: 0 when nothing is pending, -1 to -3
    // for that many sync bytes matched, and -4 from a complete sync until its body is complete.
    QTest::addColumn<int>("final_state");

    const sample a = make_frame(0x05, 0x1234);
    const sample b = make_frame(0x42, 0xBEEF);
    // The four FF data bytes alone add up to 1020, so this frame's checksum has to wrap within its
    // byte.
    const sample c = make_frame(0xFF, 0xFFFF, 0xFFFF);
    const QByteArray sync_mark = QByteArray::fromHex("CA01");
    const QByteArray sync_end = QByteArray::fromHex("0014");

    QTest::newRow("nothing") << QByteArray() << QByteArray() << 0;
    QTest::newRow("one frame") << a.line << a.record << 0;
    QTest::newRow("three frames back to back")
        << a.line + b.line + c.line << a.record + b.record + c.record << 0;
    QTest::newRow("noise before a frame")
        << QByteArray::fromHex("001122FF140100") + a.line << a.record << 0;
    // Four near misses, failing at the second, third and fourth sync byte and again at the fourth
    // with a zero behind it. None may swallow the start of the real frame.
    QTest::newRow("broken sync patterns before a frame")
        << QByteArray::fromHex("CA02CA0114CA010000CA01001500") + a.line << a.record << 0;
    // The second CA breaks the match begun by the first, but must itself count as a new start, or
    // the frame would be missed.
    QTest::newRow("stray CA before a frame (CA CA 01 00 14)")
        << QByteArray::fromHex("CA") + a.line << a.record << 0;
    QTest::newRow("stray CA 01 before a frame") << QByteArray::fromHex("CA01") + a.line << a.record << 0;
    QTest::newRow("stray CA 01 00 before a frame")
        << QByteArray::fromHex("CA0100") + a.line << a.record << 0;
    QTest::newRow("wrong checksum, then a valid frame")
        << with_bad_checksum(a.line) + b.line << b.record << 0;

    // The body's last four bytes are a sync pattern: once the body is
    // rejected they are searched again, and with b's body behind them they are b.
    const sample ends_in_sync = make_frame(0x01, 0x0000, 0x0014);
    // The last word 0x0014 already puts 00 14 at offsets 22 and 23, so writing CA 01 at 20 and 21
    // completes a sync there. Those two bytes raise the sum by 203, which the one-bit checksum
    // change cannot cancel, so the frame is still rejected.
    QByteArray tricky = ends_in_sync.line;
    tricky[20] = '\xCA';
    tricky[21] = '\x01';
    // Only b's 20 body bytes follow, because the last four bytes of the rejected frame serve as
    // its sync. A scanner that threw the whole rejected frame away would find nothing here.
    QTest::newRow("rejected body is searched again")
        << with_bad_checksum(tricky) + b.line.mid(4) << b.record << 0;
    // With nothing behind it, the sync at the end of the rejected body must stay held as the start
    // of a possible frame.
    QTest::newRow("rejected body ends in a sync") << with_bad_checksum(tricky) << QByteArray() << -4;
    // The same idea one byte later: offsets 21 to 23 become CA 01 00, so three sync bytes are left
    // pending.
    QByteArray ends_in_part = ends_in_sync.line;
    ends_in_part[21] = '\xCA';
    ends_in_part[22] = '\x01';
    ends_in_part[23] = '\x00';
    QTest::newRow("rejected body ends in a partial sync")
        << with_bad_checksum(ends_in_part) << QByteArray() << -3;

    const sample holds_sync = make_frame(0x07, 0xCA01, 0x0014);
    QTest::newRow("sync pattern inside a valid body")
        << holds_sync.line + b.line << holds_sync.record + b.record << 0;

    // A frame cut short on the line completes its body from the next frame
    // and fails its checksum; the next frame is found inside that body.
    QTest::newRow("truncated frame, then a frame") << a.line.left(14) + b.line << b.record << 0;
    // 14 + 12 = 26 bytes, enough to complete and reject the first body. The 12 bytes of b are then
    // held, and the state is -4 for b's sync, not for a's.
    QTest::newRow("truncated frame, then part of a frame")
        << a.line.left(14) + b.line.left(12) << QByteArray() << -4;

    QTest::newRow("frame, then CA") << a.line + QByteArray::fromHex("CA") << a.record << -1;
    QTest::newRow("frame, then CA 01") << a.line + sync_mark << a.record << -2;
    QTest::newRow("frame, then CA 01 00") << a.line + QByteArray::fromHex("CA0100") << a.record << -3;
    QTest::newRow("frame, then sync") << a.line + sync << a.record << -4;
    // One byte short of a frame: the state stays -4 however much of the body has arrived.
    QTest::newRow("frame, then part of a body") << a.line + b.line.left(23) << a.record << -4;
    // The last CA fails as the third sync byte but opens a new match, hence -1 and not 0.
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

    // A fresh scanner for each chunking keeps state and totals of one run out of the next. A
    // failing QVERIFY2 returns from this lambda only, not from the test slot.
    auto check = [&](const QList<QByteArray>& blocks, const QString& how) {
        zr_frame::scanner scanner;
        const QByteArray found = scan(scanner, blocks);
        QVERIFY2(found == expected, qPrintable(how + ": found " + found.toHex(' ')));
        QVERIFY2(scanner.sync_state() == final_state,
                 qPrintable(how + ": state " + QString::number(scanner.sync_state())));
        // A record is as long as a frame on the line, so this division gives the number of
        // expected frames.
        QVERIFY2(scanner.totals().frames == quint64(expected.size() / zr_frame::frame_size),
                 qPrintable(how + ": " + totals_text(scanner)));
        QVERIFY2(totals_add_up(scanner, stream.size()), qPrintable(how + ": " + totals_text(scanner)));
    };

    check({stream}, QStringLiteral("one block"));

    QList<QByteArray> single_bytes;
    for (char byte : stream)
        single_bytes.append(QByteArray(1, byte));
    check(single_bytes, QStringLiteral("one byte per block"));

    // Splits at 0 and at the full size are included, so an empty block is fed before or after the
    // stream too. The loop must ask for failure itself, or each later split would be tried and
    // reported after the first one failed.
    for (int split = 0; split <= stream.size() && !QTest::currentTestFailed(); ++split)
        check({stream.left(split), stream.mid(split)}, QStringLiteral("split at %1").arg(split));
}

// Streams in which a chance sync pattern would once hide the real frames
// behind it: each must yield exactly its real frames, whatever the chunking,
// with the model's counts.
void test_frame_scanner::finds_every_real_frame_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArray>("expected"); // records back to back
    QTest::addColumn<int>("bad_checksums");

    const int count = 30;
    // The words depend on i, so a lost, repeated or swapped frame changes the joined records. The
    // plain data words contain no CA byte for the values of i used here, so a sync inside the data
    // appears only on request.
    auto frame = [](int i, bool sync_in_body = false) {
        std::array<quint16, 8> words = {quint16(0x0100 + i), 0x0203, 0x0405, 0x0607,
                                        0x0809, 0x0A0B, 0x0C0D, quint16(0x0E00 + i)};
        if (sync_in_body) { // line offsets 12 to 15
            words[2] = 0xCA01;
            words[3] = 0x0014;
        }
        return make_frame(quint8(0x30 + i), words);
    };
    quint32 noise_state = 0x2545F491;
    // Fixed starting state, so the noise is the same in every run. The exact bad checksum counts
    // in the rows rely on that, since random noise could form a sync of its own. The state must
    // not be zero, or the shifts would yield zeros for ever.
    auto noise = [&] {
        noise_state ^= noise_state << 13;
        noise_state ^= noise_state >> 17;
        noise_state ^= noise_state << 5;
        return char(noise_state >> 24);
    };

    QByteArray clean, clean_records;
    QByteArray bad, bad_records;
    QByteArray noisy, cut, cut_records;
    int cut_bad = 0;
    QByteArray bodies_hold_sync, bodies_records;
    for (int i = 0; i < count; ++i) {
        const sample f = frame(i);
        clean += f.line;
        clean_records += f.record;
        if (i % 3 == 0) {
            bad += with_bad_checksum(f.line);
        } else {
            bad += f.line;
            bad_records += f.record;
        }
        // A false start whose 20-byte body takes in at most 19 noise bytes, so it always reaches
        // into the real frame behind it. Each of the 30 must fail its checksum once and still give
        // that frame back.
        noisy += sync;
        for (int n = 0; n < i % 20; ++n)
            noisy += noise();
        noisy += f.line;
        // Cut lengths run from 1 to 23, so the cut frame is never whole and its body always
        // borrows from the next frame.
        const int cut_size = 1 + i % (zr_frame::frame_size - 1);
        cut += frame(i + 0x40).line.left(cut_size) + f.line;
        // A cut of 1 to 3 bytes never completes a sync, so no checksum is tested. Six of the 30
        // cuts are that short, which leaves 24 bad checksums.
        cut_bad += cut_size >= zr_frame::sync_size ? 1 : 0;
        const sample s = frame(i, true);
        bodies_hold_sync += s.line;
        // Frame 0 is left out because most rows join the stream after its start. The row joined at
        // 0 adds its record back.
        if (i > 0)
            bodies_records += s.record;
    }

    QTest::newRow("clean") << clean << clean_records << 0;
    // i = 0, 3, ... 27 are spoiled, which is (30 + 2) / 3 = 10 frames.
    QTest::newRow("every third checksum wrong") << bad << bad_records << (count + 2) / 3;
    QTest::newRow("sync pattern and 0-19 noise bytes before each frame") << noisy << clean_records << count;
    QTest::newRow("cut frame before each frame") << cut << clean_records << cut_bad;
    // The first frame is seen in part; a chance sync in what is left of it
    // covers the start of the next frame and fails.
    QTest::newRow("joined at 0, sync in bodies")
        << bodies_hold_sync << frame(0, true).record + bodies_records << 0;
    // The sync at offsets 12 to 15 of the first frame survives these cuts. Its body takes the 8
    // bytes left of that frame and 12 of the next, fails once, and the next frame must be found
    // again inside it.
    for (int k : {1, 3, 4, 8, 12})
        QTest::newRow(qPrintable(QStringLiteral("joined at %1, sync in bodies").arg(k)))
            << bodies_hold_sync.mid(k) << bodies_records << 1;
    // From 13 on the cut removes at least the CA of that inner sync, so there is no false start
    // and no bad checksum.
    for (int k : {13, 16, 23})
        QTest::newRow(qPrintable(QStringLiteral("joined at %1, sync in bodies").arg(k)))
            << bodies_hold_sync.mid(k) << bodies_records << 0;
}

void test_frame_scanner::finds_every_real_frame()
{
    QFETCH(QByteArray, stream);
    QFETCH(QByteArray, expected);
    QFETCH(int, bad_checksums);

    // The model is checked against the table before the scanner is, so a wrong expectation shows
    // up here and the counts taken from the model below have been tied to the row first.
    frame_model model;
    model.push(reinterpret_cast<const unsigned char*>(stream.constData()), size_t(stream.size()));
    QByteArray model_found;
    for (const frame_model::found& f : model.frames)
        model_found += bytes_of(f.record);
    QCOMPARE(model_found.toHex(' '), expected.toHex(' '));
    QCOMPARE(model.bad_checksum, quint64(bad_checksums));

    auto check = [&](const QList<QByteArray>& blocks, const QString& how) {
        zr_frame::scanner scanner;
        const QByteArray found = scan(scanner, blocks);
        QVERIFY2(found == expected, qPrintable(QStringLiteral("%1: found %2 frames of %3")
                                                    .arg(how).arg(found.size() / zr_frame::frame_size)
                                                    .arg(expected.size() / zr_frame::frame_size)));
        const zr_frame::scanner::counts& totals = scanner.totals();
        QVERIFY2(totals.frames == model.delivered && totals.bad_checksum == model.bad_checksum
                     && totals.skipped == model.skipped && scanner.held() == int(model.held.size()),
                 qPrintable(how + ": " + totals_text(scanner)));
        QVERIFY2(totals_add_up(scanner, stream.size()), qPrintable(how + ": " + totals_text(scanner)));
    };

    check({stream}, QStringLiteral("one block"));
    QList<QByteArray> single_bytes;
    for (char byte : stream)
        single_bytes.append(QByteArray(1, byte));
    check(single_bytes, QStringLiteral("one byte per block"));
    for (int split = 1; split < stream.size() && !QTest::currentTestFailed(); ++split)
        check({stream.left(split), stream.mid(split)}, QStringLiteral("split at %1").arg(split));
    // A fixed seed keeps the 20 rounds repeatable. Blocks of 1 to 40 bytes may end inside a frame
    // or span several ends at once, which a single split does not cover.
    std::mt19937 rng(7);
    for (int round = 0; round < 20 && !QTest::currentTestFailed(); ++round) {
        QList<QByteArray> blocks;
        for (int at = 0; at < stream.size();) {
            const int size = 1 + int(rng() % 40);
            blocks.append(stream.mid(at, size));
            at += size;
        }
        check(blocks, QStringLiteral("random blocks, round %1").arg(round));
    }
}

void test_frame_scanner::waits_for_the_rest_of_a_body()
{
    const sample a = make_frame(0x05, 0x1234);
    zr_frame::scanner scanner;

    // The pieces are 14, 9 and 1 bytes: the second call leaves the body one byte short, and only
    // the last byte may release the record.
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

    // The three 55 bytes cannot start a sync and are skipped at once, while the 14 bytes of a are
    // held as an unfinished frame.
    QCOMPARE(scan(scanner, {QByteArray(3, '\x55') + a.line.left(14)}), QByteArray());
    QCOMPARE(scanner.held(), 14);
    QCOMPARE(scanner.totals().skipped, quint64(3));
    scanner.reset();
    QCOMPARE(scanner.sync_state(), 0);
    QCOMPARE(scanner.held(), 0);
    // The held bytes move to skipped on reset, which keeps the sum of delivered, skipped and held
    // bytes equal to what was fed.
    QCOMPARE(scanner.totals().skipped, quint64(3 + 14));
    // The rest of a comes first on purpose: had reset kept any of the partial frame, these 10
    // bytes would complete it and a's record would appear before b's.
    QCOMPARE(scan(scanner, {a.line.mid(14), b.line}), b.record);
    // Totals run on across the reset.
    QCOMPARE(scanner.totals().frames, quint64(1));
    QCOMPARE(scanner.totals().skipped, quint64(3 + 14 + 10));
    QVERIFY(totals_add_up(scanner, 3 + 24 + 24));
}

// A long stream full of hard cases, in random chunks, against the model.
void test_frame_scanner::matches_model_on_random_stream()
{
    quint64 seed = 0x5EED2024;
    // Base 0 accepts decimal as well as 0x notation. Text that is not a number gives seed 0.
    if (qEnvironmentVariableIsSet("ZR_FRAME_SEED"))
        seed = qEnvironmentVariable("ZR_FRAME_SEED").toULongLong(nullptr, 0);
    qInfo("seed %llu (set ZR_FRAME_SEED to repeat another)", static_cast<unsigned long long>(seed));
    // The same generator later picks the chunk sizes, so one seed repeats both the stream and its
    // chunking. Adding or moving a draw changes everything after it.
    std::mt19937_64 rng(seed);
    auto below = [&](unsigned n) { return unsigned(rng() % n); };

    // 200000 * 24 makes 4.8 million bytes, from which the check at the end wants more than 25000
    // delivered frames.
    const size_t frames_worth = 200000;
    const size_t stream_size = frames_worth * zr_frame::frame_size;
    std::vector<unsigned char> stream;
    // The last round can overshoot by at most 31 bytes, from eight fragments of four bytes, so the
    // vector never has to grow.
    stream.reserve(stream_size + 64);
    auto append = [&](const char* data, int size) { stream.insert(stream.end(), data, data + size); };
    static const unsigned char fragments[][4] = {
        {0xCA, 0, 0, 0}, {0xCA, 0x01, 0, 0}, {0xCA, 0x01, 0x00, 0}, {0xCA, 0x01, 0x00, 0x14}};

    // Valid, corrupted and truncated frames, and noise made mostly of sync fragments.
    while (stream.size() < stream_size) {
        // Of eight equally likely kinds, 0 to 2 are valid frames, 3 is corrupted, 4 is cut to 1 to
        // 23 bytes and 5 to 7 are noise.
        const unsigned kind = below(8);
        if (kind <= 4) {
            ZrSerialFrame record;
            record.user_byte = quint8(rng());
            for (int i = 0; i < 8; ++i)
                record.data[i] = quint16(rng());
            char line[zr_frame::frame_size];
            zr_frame::encode(record, line);
            // The mask runs from 1 to 255 and is never 0, so the chosen byte really changes.
            if (kind == 3) // corrupted: one byte anywhere, sync included
                line[below(zr_frame::frame_size)] ^= char(1 + below(255));
            append(line, kind == 4 ? int(1 + below(zr_frame::frame_size - 1)) : zr_frame::frame_size);
        } else {
            const unsigned pieces = 1 + below(8);
            for (unsigned i = 0; i < pieces; ++i) {
                if (below(2)) {
                    const unsigned f = below(4);
                    // Fragment f has f + 1 meaningful bytes; the zeros that pad its row are not
                    // sent.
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
        // The callback gives no position, so the end of the chunk being fed is kept as the nearest
        // known place for a failure message.
        size_t chunk_end;
    };
    std::vector<found> scanned;
    zr_frame::scanner scanner;
    for (size_t offset = 0; offset < stream.size();) {
        // Many small chunks as well as large ones.
        const size_t wanted = 1 + (below(2) ? below(32) : below(4096));
        // Clipped to what is left, so the last chunk ends exactly at the end of the stream and the
        // model and scanner see the same bytes.
        const size_t size = std::min(wanted, stream.size() - offset);
        const size_t chunk_end = offset + size;
        scanner.feed(reinterpret_cast<const char*>(stream.data() + offset), qsizetype(size),
                     [&](const ZrSerialFrame& record) { scanned.push_back({record, chunk_end}); });
        offset = chunk_end;
    }

    // The shared part is compared before the counts, so a missing or extra frame is reported at
    // the first record that differs and not just as a wrong total.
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
        // The sizes differ here, so exactly one list has an entry at index common; the choice
        // keeps the index in range.
        const size_t at = common < model.frames.size() ? model.frames[common].end_offset
                                                       : scanned[common].chunk_end;
        QFAIL(qPrintable(QStringLiteral("seed %1: model found %2 frames, scanner %3; first "
                                        "unmatched one near offset %4")
                             .arg(seed).arg(model.frames.size()).arg(scanned.size()).arg(at)));
    }
    qInfo("%zu bytes, %zu frames, %llu bad checksums", stream.size(), model.frames.size(),
          static_cast<unsigned long long>(model.bad_checksum));
    // The stream may end inside a frame, so the unfinished tail must match the model as well as
    // the delivered frames.
    QCOMPARE(scanner.sync_state(), model.state());
    QCOMPARE(scanner.held(), int(model.held.size()));
    QCOMPARE(scanner.totals().frames, model.delivered);
    QCOMPARE(scanner.totals().bad_checksum, model.bad_checksum);
    QCOMPARE(scanner.totals().skipped, model.skipped);
    // Guards the generator: a stream that held few frames would prove little.
    QVERIFY2(model.frames.size() > frames_worth / 8,
             qPrintable(QStringLiteral("only %1 frames in the stream").arg(model.frames.size())));
}

// No application object is created; the scanner is driven by direct calls and needs no event loop.
QTEST_APPLESS_MAIN(test_frame_scanner)
#include "test_frame_scanner.moc"
