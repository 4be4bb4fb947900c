// SPDX-License-Identifier: MIT
// The message framers without ports: what each kind cuts from a byte
// stream, in every chunking, against hand-worked vectors and the naive
// models; what the encoders write; and which settings are refused.
#include "framer_check.h"
#include "zr_framing.h"

#include <QtTest/QtTest>

#include <random>

// Runs the framers over tables of settings, bytes and expected outcomes, then over random streams.
// Small builders make the settings, a _data slot fills a table with them, and the slot of the same
// name fetches each row and runs it; the settings type is declared to Qt's meta-type system so
// that it can be a table column. Most streams are cut into lists of framer_block and given to
// check_framer, whose outcome holds an error text, the messages and the totals. Tests that must
// look between two feeds drive a decoder of their own. Decoders are made afresh for each run, so
// no row depends on an earlier one.
Q_DECLARE_METATYPE(zr_framing)

namespace {

// Sets only what a line framing needs and leaves the length fields at their defaults. The
// delimiter comes from a C string, so it ends at the first zero byte unless a QByteArray with an
// explicit size is passed.
zr_framing lines(const QByteArray& delimiter = "\n", bool strip = true, int max = 65536)
{
    zr_framing f;
    f.kind = zr_framing_kind::lines;
    f.delimiter = delimiter;
    f.strip_delimiter = strip;
    f.max_message_bytes = max;
    return f;
}

// Leaves the settings that belong to one kind at their defaults, which is enough for SLIP, COBS
// and idle gap. Length-prefixed framings go through length() below, which fills in the field's
// size and place.
zr_framing of_kind(zr_framing_kind kind, int max = 65536)
{
    zr_framing f;
    f.kind = kind;
    f.max_message_bytes = max;
    return f;
}

// The field holds the body's size less the adjust, so a whole message takes offset + bytes + field
// + adjust bytes. With an offset of 1, a 2-byte field and an adjust of -3, a field of 5 means a
// body of 2 and a message of 5.
zr_framing length(int bytes, bool big_endian = true, int offset = 0, int adjust = 0, int max = 65536)
{
    zr_framing f = of_kind(zr_framing_kind::length_prefixed, max);
    f.length_bytes = bytes;
    f.big_endian = big_endian;
    f.length_offset = offset;
    f.length_adjust = adjust;
    return f;
}

// QByteArray::fromHex passes over characters that are not hex digits instead of failing, so a
// mistyped digit shows only as a different vector. Literals written in two pieces are joined
// before the call.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

QByteArray all_byte_values()
{
    QByteArray bytes;
    for (int i = 0; i < 256; ++i)
        bytes.append(char(i));
    return bytes;
}

QString failure(const framer_outcome& outcome, const QString& how)
{
    return how + ": " + QString::fromStdString(outcome.error);
}

// Every way to cut a short stream into blocks, or for a longer one every
// block size and every cut into two.
QList<std::vector<framer_block>> every_chunking(std::size_t n)
{
    QList<std::vector<framer_block>> all;
    // An empty stream still gives one chunking, with no blocks, so the caller's loop runs once. It
    // also keeps n - 1 below from wrapping round to a huge shift.
    if (n == 0) {
        all.append(std::vector<framer_block>());
        return all;
    }
    // There are 2^(n-1) ways to cut n bytes, 2048 for 12, and the number doubles with each further
    // byte; longer streams therefore get the smaller set below.
    if (n <= 12) {
        // Each bit of cuts stands for one gap between bytes: bit i - 1 set means a cut after byte
        // i. For n = 3 the masks 0 to 3 give blocks of 3, then 1 2, then 2 1, then 1 1 1.
        for (unsigned cuts = 0; cuts < (1u << (n - 1)); ++cuts) {
            std::vector<framer_block> blocks;
            std::size_t start = 0;
            for (std::size_t i = 1; i <= n; ++i) {
                // The end of the stream closes the last block whatever the mask says; a mask has
                // only n - 1 bits, so no bit stands for that end.
                if (i == n || (cuts >> (i - 1)) & 1u) {
                    blocks.push_back({start, i - start, false});
                    start = i;
                }
            }
            all.append(blocks);
        }
        return all;
    }
    // A stream of 16 bytes gets 16 block sizes here and 15 cuts into two below, so a boundary
    // still falls once between each pair of neighbouring bytes with the rest of the stream in one
    // piece on either side.
    for (std::size_t size = 1; size <= n; ++size)
        all.append(blocks_of(n, {size}));
    for (std::size_t split = 1; split < n; ++split)
        all.append(std::vector<framer_block>{{0, split, false}, {split, n - split, false}});
    return all;
}

// Offsets are left out because the blocks follow one another without gaps: {0, 2} and {2, 1} read
// "blocks of 2 1".
QString describe(const std::vector<framer_block>& blocks)
{
    QStringList sizes;
    for (const framer_block& b : blocks)
        sizes << QString::number(b.size);
    return QStringLiteral("blocks of ") + sizes.join(QLatin1Char(' '));
}

} // namespace

// Qt Test pairs slots by name: a slot runs once for each row its _data partner adds, so both names
// must change together. A slot without a partner runs once.
class test_framers : public QObject
{
    Q_OBJECT

private slots:
    void cuts_messages_in_any_chunking_data();
    void cuts_messages_in_any_chunking();
    void round_trips_all_byte_values_data();
    void round_trips_all_byte_values();
    void never_ending_message_stays_bounded_data();
    void never_ending_message_stays_bounded();
    void end_stream_starts_afresh_data();
    void end_stream_starts_afresh();
    void idle_gap_cuts_at_end_message();
    void encoders_write_wire_bytes_data();
    void encoders_write_wire_bytes();
    void length_encode_refuses_what_it_cannot_frame_data();
    void length_encode_refuses_what_it_cannot_frame();
    void invalid_reason_data();
    void invalid_reason();
    void idle_gap_default_data();
    void idle_gap_default();
    void matches_models_on_random_streams();
};

// dropped counts messages and skipped counts stream bytes. A message given up adds to both,
// delimiter included, while a partial message left at the end adds only to skipped. In "a\nbc\nde"
// the two bytes of "de" are skipped and nothing is dropped.
void test_framers::cuts_messages_in_any_chunking_data()
{
    QTest::addColumn<zr_framing>("framing");
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QList<QByteArray>>("expected");
    QTest::addColumn<int>("dropped");
    QTest::addColumn<int>("skipped"); // once the stream ended, its partial message included

    using L = QList<QByteArray>;
    QTest::newRow("lines: one") << lines() << QByteArray("abc\n") << L{"abc"} << 0 << 0;
    QTest::newRow("lines: two and a partial") << lines() << QByteArray("a\nbc\nde") << L{"a", "bc"} << 0 << 2;
    QTest::newRow("lines: empty lines are messages") << lines() << QByteArray("\n\nx\n") << L{"", "", "x"} << 0 << 0;
    QTest::newRow("lines: delimiter kept") << lines("\n", false) << QByteArray("a\nb\n") << L{"a\n", "b\n"} << 0 << 0;
    QTest::newRow("lines: CR LF") << lines("\r\n") << QByteArray("ab\r\ncd\r\n") << L{"ab", "cd"} << 0 << 0;
    // The CR before b and the first of the two before LF belong to the line. In CR CR LF the
    // second CR must start the match again, or the delimiter would be missed.
    QTest::newRow("lines: lone CR inside") << lines("\r\n") << QByteArray("a\rb\r\r\n") << L{"a\rb\r"} << 0 << 0;
    // After "aa" the third a breaks the match but leaves two bytes of a new one, so the delimiter
    // is found at the second byte and the line is "a". Starting the match again from nothing would
    // miss it.
    QTest::newRow("lines: delimiter overlaps the line")
        << lines("aab") << QByteArray("aaabaab") << L{"a", ""} << 0 << 0;
    // The delimiter found first wins and its bytes are used up: "x" ends at the first "abab", and
    // the "ab" that is left cannot borrow from it to form another.
    QTest::newRow("lines: first of overlapping delimiters")
        << lines("abab") << QByteArray("xababab") << L{"x"} << 0 << 2;
    // A stripped delimiter does not count towards the limit, so "abc" passes a limit of 3. Kept,
    // as two rows further on, it does count, and the 4 bytes of "abc\n" are one too many.
    QTest::newRow("lines: exactly max") << lines("\n", true, 3) << QByteArray("abc\n") << L{"abc"} << 0 << 0;
    QTest::newRow("lines: one over max, then a line")
        << lines("\n", true, 3) << QByteArray("abcd\nxyz\n") << L{"xyz"} << 1 << 5;
    QTest::newRow("lines: kept delimiter counts towards max")
        << lines("\n", false, 3) << QByteArray("abc\nab\n") << L{"ab\n"} << 1 << 4;
    QTest::newRow("lines: CR LF right at max")
        << lines("\r\n", true, 3) << QByteArray("abc\r\nabcd\r\n") << L{"abc"} << 1 << 6;
    // Ten letters and the two delimiter bytes make the 12 skipped. The rest of the long line must
    // not be handed over as a shorter one, so collecting starts again only after its CR LF.
    QTest::newRow("lines: long line dropped whole, hunt resumes at its end")
        << lines("\r\n", true, 4) << QByteArray("abcdefghij\r\nok\r\n") << L{"ok"} << 1 << 12;
    // The message counts as dropped as soon as it passes the limit, without waiting for an end
    // that may never come.
    QTest::newRow("lines: a never-ending line")
        << lines("\n", true, 2) << QByteArray("abcdefgh") << L{} << 1 << 8;

    const zr_framing slip = of_kind(zr_framing_kind::slip);
    QTest::newRow("slip: one") << slip << hex("C06162C0") << L{"ab"} << 0 << 0;
    QTest::newRow("slip: no leading END") << slip << hex("6162C0") << L{"ab"} << 0 << 0;
    // Only one of the seven bytes is skipped: the last END, which is still waiting for a message
    // when the stream ends. ENDs with nothing between them give no empty messages.
    QTest::newRow("slip: ENDs that close nothing")
        << slip << hex("C0C0C06162C0C0") << L{"ab"} << 0 << 1;
    QTest::newRow("slip: escapes") << slip << hex("C0DBDCDBDDC0") << L{hex("C0DB")} << 0 << 0;
    // DB must be followed by DC or DD, so DB 61 spoils the message. Everything up to and including
    // the next END is skipped, six bytes, and "c" after it is whole again.
    QTest::newRow("slip: bad escape drops the message")
        << slip << hex("C061DB6162C063C0") << L{"c"} << 1 << 6;
    // An END straight after DB both spoils the message and ends it. If it were swallowed as part
    // of the escape, the "b" behind it would be lost too.
    QTest::newRow("slip: ESC END drops the message") << slip << hex("61DBC062C0") << L{"b"} << 1 << 3;
    QTest::newRow("slip: one over max") << of_kind(zr_framing_kind::slip, 2) << hex("C0616263C06162C0")
                                        << L{"ab"} << 1 << 5;
    // Five bytes on the line decode to two, which fits a limit of 2; counting line bytes would
    // drop the message.
    QTest::newRow("slip: max counts decoded bytes")
        << of_kind(zr_framing_kind::slip, 2) << hex("DBDCDBDDC0") << L{hex("C0DB")} << 0 << 0;
    QTest::newRow("slip: partial at the end") << slip << hex("C06162C0C063DB") << L{"ab"} << 0 << 3;

    const zr_framing cobs = of_kind(zr_framing_kind::cobs);
    QTest::newRow("cobs: empty message") << cobs << hex("0100") << L{""} << 0 << 0;
    QTest::newRow("cobs: one zero") << cobs << hex("010100") << L{hex("00")} << 0 << 0;
    // A COBS code byte gives the distance to the next zero: 03 brings two bytes and then a zero,
    // 02 brings one more byte, and the closing 00 ends the message without adding a zero for the
    // last block.
    QTest::newRow("cobs: zero inside") << cobs << hex("0311220233" "00") << L{hex("11220033")} << 0 << 0;
    QTest::newRow("cobs: zeros at the end") << cobs << hex("0211010101" "00") << L{hex("11000000")} << 0 << 0;
    QTest::newRow("cobs: zeros that close nothing") << cobs << hex("0000024100") << L{"A"} << 0 << 0;
    // The code 03 promises two bytes, but a 00 comes after one. That 00 still ends the frame, so
    // the next message is read from a clean start.
    QTest::newRow("cobs: cut-short block drops the message")
        << cobs << hex("0341000242" "00") << L{"B"} << 1 << 3;
    QTest::newRow("cobs: one over max")
        << of_kind(zr_framing_kind::cobs, 2) << hex("04414243000244" "00") << L{"D"} << 1 << 5;
    // The decoded message is 41 00 42, three bytes against a limit of 2, though only two of them
    // stood in the stream as data.
    QTest::newRow("cobs: a decoded zero counts towards max")
        << of_kind(zr_framing_kind::cobs, 2) << hex("0241024200" "024100") << L{"A"} << 1 << 5;
    QTest::newRow("cobs: partial at the end") << cobs << hex("024100" "0342") << L{"A"} << 0 << 2;

    QTest::newRow("length: big endian") << length(2) << hex("00024142" "000143")
                                       << L{hex("00024142"), hex("000143")} << 0 << 0;
    QTest::newRow("length: little endian") << length(2, false) << hex("02004142") << L{hex("02004142")} << 0 << 0;
    QTest::newRow("length: four bytes") << length(4) << hex("0000000141") << L{hex("0000000141")} << 0 << 0;
    QTest::newRow("length: four bytes little endian")
        << length(4, false) << hex("0100000041") << L{hex("0100000041")} << 0 << 0;
    QTest::newRow("length: header before the field")
        << length(1, true, 2) << hex("AABB024142") << L{hex("AABB024142")} << 0 << 0;
    // The field value 4 covers its own two bytes, and the adjust of -2 brings the body back to 2.
    QTest::newRow("length: field counts itself") << length(2, true, 0, -2) << hex("00044142")
                                                 << L{hex("00044142")} << 0 << 0;
    QTest::newRow("length: empty body") << length(1) << hex("0000") << L{hex("00"), hex("00")} << 0 << 0;
    // A field of 0 with an adjust of -1 would mean a body of -1 byte. With no delimiter to look
    // for, just one byte is given up and the next is tried as a field: 02 - 1 = 1, so 02 41 is a
    // message.
    QTest::newRow("length: negative body, hunt at the next byte")
        << length(1, true, 0, -1) << hex("000241") << L{hex("0241")} << 1 << 1;
    QTest::newRow("length: claims more than max")
        << length(1, true, 0, 0, 4) << hex("09024142") << L{hex("024142")} << 1 << 1;
    // FF 00 read as a field claims 65280 bytes, over the limit of 8. Giving up both field bytes
    // would lose the real header, whose first byte is that 00.
    QTest::newRow("length: real header inside a false one")
        << length(2, true, 0, 0, 8) << hex("FF0003414243") << L{hex("0003414243")} << 1 << 1;
    QTest::newRow("length: partial at the end") << length(2) << hex("000541") << L{} << 0 << 3;
}

void test_framers::cuts_messages_in_any_chunking()
{
    QFETCH(zr_framing, framing);
    QFETCH(QByteArray, stream);
    QFETCH(QList<QByteArray>, expected);
    QFETCH(int, dropped);
    QFETCH(int, skipped);

    for (const std::vector<framer_block>& blocks : every_chunking(std::size_t(stream.size()))) {
        const framer_outcome outcome = check_framer(framing, stream.constData(), blocks);
        const QString how = describe(blocks);
        // The error is looked at first, since it tells more than the differing message lists that
        // may come with it. The block sizes go into the text because the row's name does not say
        // which chunking failed.
        QVERIFY2(outcome.error.empty(), qPrintable(failure(outcome, how)));
        QCOMPARE(outcome.messages, expected);
        QVERIFY2(outcome.totals.dropped == quint64(dropped) && outcome.totals.skipped == quint64(skipped),
                 qPrintable(how + QStringLiteral(": dropped %1, skipped %2")
                                      .arg(outcome.totals.dropped).arg(outcome.totals.skipped)));
    }
}

// The settings must let each payload below through: the limit of 300 leaves room for a 255-byte
// body and its field, and the last row's adjust of -7 makes its field count 3 header bytes, 4
// field bytes and the body.
void test_framers::round_trips_all_byte_values_data()
{
    QTest::addColumn<zr_framing>("framing");
    QTest::newRow("lines CR LF") << lines("\r\n");
    QTest::newRow("lines CR LF kept") << lines("\r\n", false);
    QTest::newRow("slip") << of_kind(zr_framing_kind::slip);
    QTest::newRow("cobs") << of_kind(zr_framing_kind::cobs);
    QTest::newRow("length 1 byte") << length(1, true, 0, 0, 300);
    QTest::newRow("length 2 bytes little endian") << length(2, false);
    QTest::newRow("length 4 bytes, header of 3, field counts all") << length(4, true, 3, -7);
}

// Payloads that exercise every escape and block boundary: each is framed,
// the frames are sent back to back, and the stream is cut in several ways.
void test_framers::round_trips_all_byte_values()
{
    QFETCH(zr_framing, framing);
    // The line framing has no escape, so no payload may hold CR LF. Counting up, 0D is followed by
    // 0E, and counting down by 0C; specials has CR but no LF. It also ends in CR, which puts CR CR
    // LF on the line.
    const QByteArray all = all_byte_values();
    QByteArray reversed = all;
    std::reverse(reversed.begin(), reversed.end());
    QByteArray specials;
    for (int i = 0; i < 300; ++i)
        specials.append("\xC0\xDB\x00\xDC\xDD\r"[i % 6]);
    // The values run from 1 to 255 and start again, so a zero never comes. A full COBS block
    // carries 254 bytes: 253, 254 and 255 lie on both sides of that edge, and 508 fills two blocks
    // exactly.
    auto non_zero = [](int n) {
        QByteArray bytes;
        for (int i = 0; i < n; ++i)
            bytes.append(char(1 + i % 255));
        return bytes;
    };
    QList<QByteArray> payloads = {all,           reversed,      specials,     non_zero(253), non_zero(254),
                                  non_zero(255), non_zero(508), all + all + all, QByteArray(1, '\0'),
                                  QByteArray(5, '\0')};
    if (framing.kind == zr_framing_kind::length_prefixed) // the header is the payload's own
        payloads.append(QByteArray("\x01\x02\x03", 3));
    // A 1-byte field can say no more than 255, so this replaces the whole list, the payload
    // appended just above included. An empty payload is fine here as there is no header to supply.
    if (framing.kind == zr_framing_kind::length_prefixed && framing.length_bytes == 1)
        payloads = {all.left(255), reversed.left(200), specials.left(255), non_zero(254), QByteArray()};
    if (framing.kind != zr_framing_kind::slip && framing.kind != zr_framing_kind::length_prefixed)
        payloads.append(QByteArray()); // SLIP receivers skip it; lines and COBS carry it

    QByteArray stream;
    QList<QByteArray> expected;
    for (const QByteArray& payload : payloads) {
        if (payload.size() < framing.length_offset && framing.kind == zr_framing_kind::length_prefixed)
            continue; // shorter than its own header
        // A fresh buffer for each payload, because encode appends; the frame is needed alone for
        // the expected list.
        QByteArray framed;
        QVERIFY2(zr_framers::encode(framing, payload, framed), qPrintable(payload.left(8).toHex()));
        stream += framed;
        // A length-prefixed message is handed over with its header and field.
        if (framing.kind == zr_framing_kind::length_prefixed || !framing.strip_delimiter)
            expected.append(framed);
        else
            expected.append(payload);
    }
    for (const std::size_t size : {std::size_t(1), std::size_t(7), std::size_t(64), std::size_t(0)}) {
        const std::vector<framer_block> blocks = blocks_of(std::size_t(stream.size()), {size});
        const framer_outcome outcome = check_framer(framing, stream.constData(), blocks);
        QVERIFY2(outcome.error.empty(), qPrintable(failure(outcome, describe(blocks).left(40))));
        QCOMPARE(outcome.messages, expected);
        // Zero skipped also covers the joints between frames: SLIP frames begin and end with END,
        // so two stand side by side there, and neither may count as lost.
        QCOMPARE(outcome.totals.dropped, quint64(0));
        QCOMPARE(outcome.totals.skipped, quint64(0));
    }
}

// Each pattern aims at a different way to grow. A run of 01 decodes to one zero per byte, blocks
// of FF carry 254 bytes each, and the CR in "abc\r" keeps starting a delimiter that never
// completes.
void test_framers::never_ending_message_stays_bounded_data()
{
    QTest::addColumn<zr_framing>("framing");
    QTest::addColumn<QByteArray>("pattern"); // repeated without end
    QTest::addColumn<QByteArray>("then");    // ends the long message, then one good message
    QTest::addColumn<QByteArray>("good");
    QTest::newRow("lines") << lines("\r\n", true, 1000) << QByteArray("abc\r") << QByteArray("\r\nok\r\n")
                           << QByteArray("ok");
    QTest::newRow("slip") << of_kind(zr_framing_kind::slip, 1000) << hex("61DBDC") << hex("C06BC0") << hex("6B");
    QTest::newRow("cobs, decoded zeros") << of_kind(zr_framing_kind::cobs, 1000) << hex("01") << hex("00026B00")
                                         << hex("6B");
    QTest::newRow("cobs, full blocks") << of_kind(zr_framing_kind::cobs, 1000) << QByteArray(7, '\xFF')
                                       << hex("00026B00") << hex("6B");
    QTest::newRow("idle gap") << of_kind(zr_framing_kind::idle_gap, 1000) << QByteArray("data") << QByteArray()
                              << QByteArray();
}

void test_framers::never_ending_message_stays_bounded()
{
    QFETCH(zr_framing, framing);
    QFETCH(QByteArray, pattern);
    QFETCH(QByteArray, then);
    QFETCH(QByteArray, good);
    const std::unique_ptr<zr_framers::decoder> decoder = zr_framers::make_decoder(framing);
    QVERIFY(decoder);
    QList<QByteArray> got;
    auto sink = [&](QByteArray&& m) { got.append(m); };
    QByteArray block;
    // Whole repeats only, so the pattern runs on unbroken from one feed to the next; a 3-byte
    // pattern gives a block of 4098.
    while (block.size() < 4096)
        block += pattern;
    // The limit is on the message, while buffered() may also hold a little beside it, such as an
    // unfinished delimiter; the slack for that depends on the framing.
    const qsizetype bound = qsizetype(framing.max_message_bytes) + framer_slack(framing);
    qsizetype most = 0;
    for (int i = 0; i < 256; ++i) { // 1 MiB and more, in read-sized blocks
        decoder->feed(block.constData(), block.size(), sink);
        most = qMax(most, decoder->buffered());
    }
    decoder->feed(block.constData(), 1, sink); // and one byte at a time
    most = qMax(most, decoder->buffered());
    QVERIFY2(most <= bound, qPrintable(QString::number(most)));
    QVERIFY(got.isEmpty());
    // One endless message is one drop, counted before its end is seen. The same check after the
    // end shows that closing it does not count it again.
    QCOMPARE(decoder->totals().dropped, quint64(1));
    decoder->feed(then.constData(), then.size(), sink);
    // No byte can end an idle-gap message, so end_message() stands for the silence. The first call
    // closes the overlong message and hands over nothing; the second hands over "ok".
    if (framing.kind == zr_framing_kind::idle_gap) {
        decoder->end_message(sink);
        decoder->feed("ok", 2, sink);
        decoder->end_message(sink);
        good = "ok";
    }
    QCOMPARE(got, QList<QByteArray>{good});
    QCOMPARE(decoder->totals().dropped, quint64(1));
    const zr_framers::counts& t = decoder->totals();
    // Every byte fed must be in a message, skipped or still pending. The sum is the 256 blocks,
    // the single byte, the closing bytes and, for idle gap, the two bytes of "ok".
    QCOMPARE(t.message_bytes + t.skipped + quint64(decoder->pending()),
             quint64(256 * block.size() + 1 + then.size() + (framing.kind == zr_framing_kind::idle_gap ? 2 : 0)));
}

// Each pair would give another result if state outlived the loss. A held CR would join the LF in
// after to make a delimiter, and a held 00 would make the 2-byte field 00 00, an empty message.
void test_framers::end_stream_starts_afresh_data()
{
    QTest::addColumn<zr_framing>("framing");
    QTest::addColumn<QByteArray>("before"); // ends in a partial message
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<QByteArray>("expected"); // the one message from after
    QTest::newRow("lines, delimiter split by the loss") << lines("\r\n") << QByteArray("ab\r") << QByteArray("\ncd\r\n")
                                                        << QByteArray("\ncd");
    QTest::newRow("lines, too long") << lines("\n", true, 2) << QByteArray("abcdef") << QByteArray("cd\n")
                                     << QByteArray("cd");
    QTest::newRow("slip, escape cut by the loss") << of_kind(zr_framing_kind::slip) << hex("C061DB") << hex("DCC0")
                                                  << hex("DC");
    QTest::newRow("slip, in a bad message") << of_kind(zr_framing_kind::slip) << hex("DB61") << hex("62C0")
                                            << hex("62");
    QTest::newRow("cobs, block cut by the loss") << of_kind(zr_framing_kind::cobs) << hex("0541") << hex("024200")
                                                 << hex("42");
    QTest::newRow("length, header cut by the loss") << length(2) << hex("00") << hex("000141") << hex("000141");
    QTest::newRow("idle gap") << of_kind(zr_framing_kind::idle_gap) << hex("4142") << hex("43") << hex("43");
}

void test_framers::end_stream_starts_afresh()
{
    QFETCH(zr_framing, framing);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(QByteArray, expected);
    const std::unique_ptr<zr_framers::decoder> decoder = zr_framers::make_decoder(framing);
    QList<QByteArray> got;
    auto sink = [&](QByteArray&& m) { got.append(m); };
    decoder->feed(before.constData(), before.size(), sink);
    // Read before end_stream(), since the overlong line has already been counted as dropped by
    // then and the count must merely not rise.
    const quint64 dropped = decoder->totals().dropped;
    decoder->end_stream();
    QCOMPARE(decoder->pending(), qsizetype(0));
    QCOMPARE(decoder->buffered(), qsizetype(0));
    // None of the streams in before completes a message, so all their bytes must show up as
    // skipped, those of an already dropped message once and not twice.
    QCOMPARE(decoder->totals().skipped, quint64(before.size()));
    QCOMPARE(decoder->totals().dropped, dropped); // lost, not dropped
    decoder->feed(after.constData(), after.size(), sink);
    // Needed for idle gap, whose message is still open. For the other kinds the comparison below
    // shows that the call hands over nothing more.
    decoder->end_message(sink);
    QCOMPARE(got, QList<QByteArray>{expected});
}

void test_framers::idle_gap_cuts_at_end_message()
{
    const zr_framing framing = of_kind(zr_framing_kind::idle_gap, 4);
    const QByteArray stream("abcdefghijkl");
    // A silence after blocks 1, 3 and 4 of "ab" "cd" "ef" "ghijk" "l".
    const std::vector<framer_block> blocks = {
        {0, 2, true}, {2, 2, false}, {4, 2, true}, {6, 5, true}, {11, 1, false}};
    const framer_outcome outcome = check_framer(framing, stream.constData(), blocks);
    QVERIFY2(outcome.error.empty(), qPrintable(failure(outcome, QStringLiteral("idle gap"))));
    // "cd" and "ef" have no silence between them and so form one message, which at 4 bytes just
    // meets the limit. Block edges alone never cut.
    QCOMPARE(outcome.messages, (QList<QByteArray>{"ab", "cdef"}));
    QCOMPARE(outcome.totals.dropped, quint64(1)); // ghijk: one over max
    QCOMPARE(outcome.totals.skipped, quint64(6)); // and the partial l

    // A silence with nothing collected hands over nothing.
    const std::unique_ptr<zr_framers::decoder> decoder = zr_framers::make_decoder(framing);
    int calls = 0;
    decoder->end_message([&](QByteArray&&) { ++calls; });
    QCOMPARE(calls, 0);
}

void test_framers::encoders_write_wire_bytes_data()
{
    QTest::addColumn<zr_framing>("framing");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("wire");
    QByteArray run254, run255;
    // Bytes 1 to 254 go to run254 and FF alone to run255; the prepend below then makes run255 the
    // 255 bytes 01 to FF.
    for (int i = 1; i <= 255; ++i)
        (i < 255 ? run254 : run255).append(char(i));
    run255.prepend(run254);
    const zr_framing cobs = of_kind(zr_framing_kind::cobs);
    const zr_framing slip = of_kind(zr_framing_kind::slip);
    QTest::newRow("lines") << lines() << QByteArray("AT") << QByteArray("AT\n");
    QTest::newRow("lines CR LF") << lines("\r\n") << QByteArray("") << QByteArray("\r\n");
    QTest::newRow("slip: empty") << slip << QByteArray() << hex("C0C0");
    QTest::newRow("slip: END and ESC") << slip << hex("61C0DB62") << hex("C061DBDCDBDD62C0");
    QTest::newRow("cobs: empty") << cobs << QByteArray() << hex("0100");
    QTest::newRow("cobs: 00") << cobs << hex("00") << hex("010100");
    QTest::newRow("cobs: 00 00") << cobs << hex("0000") << hex("01010100");
    QTest::newRow("cobs: 11 22 00 33") << cobs << hex("11220033") << hex("031122023300");
    QTest::newRow("cobs: 11 22 33 44") << cobs << hex("11223344") << hex("051122334400");
    QTest::newRow("cobs: 11 00 00 00") << cobs << hex("11000000") << hex("021101010100");
    // A message that ends with a full block gets no further code byte before the closing 00. One
    // byte more, as in the row for 255, opens a new block: 02 FF.
    QTest::newRow("cobs: 254 non-zero") << cobs << run254 << QByteArray("\xFF") + run254 + hex("00");
    QTest::newRow("cobs: 00 then 254 non-zero") << cobs << hex("00") + run254
                                                << hex("01FF") + run254 + hex("00");
    QTest::newRow("cobs: 255 non-zero") << cobs << run255 << QByteArray("\xFF") + run254 + hex("02FF00");
    QTest::newRow("length: big endian") << length(2) << QByteArray("AB") << hex("00024142");
    QTest::newRow("length: little endian, 4 bytes") << length(4, false) << QByteArray("A") << hex("0100000041");
    QTest::newRow("length: the payload's own header") << length(1, true, 2) << hex("AABB41") << hex("AABB0141");
    // The first payload byte is the header and the other two are the body, so the field is 2 + 3 =
    // 5, the length of the whole message. It is put in after the header, not in front.
    QTest::newRow("length: field counts header and itself")
        << length(2, true, 1, -3) << hex("AA4142") << hex("AA00054142");
    QTest::newRow("idle gap: as it stands") << of_kind(zr_framing_kind::idle_gap) << hex("0103") << hex("0103");
}

void test_framers::encoders_write_wire_bytes()
{
    QFETCH(zr_framing, framing);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, wire);
    QByteArray out("queued"); // appended to, never replaced
    QVERIFY(zr_framers::encode(framing, payload, out));
    QCOMPARE(out.toHex(), (QByteArray("queued") + wire).toHex());
}

// The field would have to hold 256 in one byte, 65536 in two, or 2 - 5 = -3; in the first row the
// two bytes cannot fill a 3-byte header.
void test_framers::length_encode_refuses_what_it_cannot_frame_data()
{
    QTest::addColumn<zr_framing>("framing");
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("shorter than the header") << length(1, true, 3) << QByteArray("AB");
    QTest::newRow("too long for a 1-byte field") << length(1) << QByteArray(256, 'x');
    QTest::newRow("too long for a 2-byte field") << length(2, false) << QByteArray(65536, 'x');
    QTest::newRow("body shorter than the adjust") << length(1, true, 0, 5) << QByteArray("AB");
}

void test_framers::length_encode_refuses_what_it_cannot_frame()
{
    QFETCH(zr_framing, framing);
    QFETCH(QByteArray, payload);
    QByteArray out("kept");
    QVERIFY(!zr_framers::encode(framing, payload, out));
    // A refusal must leave no half-written frame behind, as the caller's buffer may already hold
    // others. The random test relies on this when it passes its stream straight to encode.
    QCOMPARE(out, QByteArray("kept"));
}

void test_framers::invalid_reason_data()
{
    QTest::addColumn<zr_framing>("framing");
    QTest::addColumn<bool>("valid");
    zr_framing no_max = lines();
    no_max.max_message_bytes = 0;
    zr_framing gap = of_kind(zr_framing_kind::idle_gap);
    zr_framing bad_gap = gap;
    bad_gap.gap_us = -1;
    zr_framing none_with_junk;
    none_with_junk.max_message_bytes = -5;
    none_with_junk.delimiter.clear();
    zr_framing lines_ignore_length = lines();
    lines_ignore_length.length_bytes = 3;
    zr_framing negative_offset = length(2);
    negative_offset.length_offset = -1;
    zr_framing unknown;
    unknown.kind = zr_framing_kind(42);

    QTest::newRow("defaults") << zr_framing() << true;
    QTest::newRow("none looks at nothing") << none_with_junk << true;
    QTest::newRow("unknown kind") << unknown << false;
    QTest::newRow("lines") << lines() << true;
    QTest::newRow("lines: empty delimiter") << lines("") << false;
    QTest::newRow("lines: max 0") << no_max << false;
    QTest::newRow("lines: max 1") << lines("\n", false, 1) << true;
    QTest::newRow("lines ignore length fields") << lines_ignore_length << true;
    QTest::newRow("slip: max -1") << of_kind(zr_framing_kind::slip, -1) << false;
    QTest::newRow("cobs") << of_kind(zr_framing_kind::cobs) << true;
    for (int bytes : {0, 1, 2, 3, 4, 8})
        QTest::addRow("length: %d bytes", bytes) << length(bytes) << (bytes == 1 || bytes == 2 || bytes == 4);
    QTest::newRow("length: negative offset") << negative_offset << false;
    // Two limits meet in these rows: header plus field may not exceed the maximum, and with the
    // adjust added the sum must lie between 0 and the maximum. Here 2 + 2 = 4 fits exactly and 4 -
    // 4 = 0 is still allowed.
    QTest::newRow("length: header just fits") << length(2, true, 2, -4, 4) << true;
    QTest::newRow("length: header longer than max") << length(2, true, 3, 0, 4) << false;
    QTest::newRow("length: adjust undoes header and field") << length(2, true, 1, -3) << true;
    QTest::newRow("length: adjust reaches before the message") << length(2, true, 1, -4) << false;
    // An empty body gives 1 + 9 = 10 bytes, which the limit of 10 just allows. With an adjust of
    // 10 even the smallest message would have 11, so nothing could ever be received.
    QTest::newRow("length: adjust leaves room for an empty body") << length(1, true, 0, 9, 10) << true;
    QTest::newRow("length: huge adjust") << length(1, true, 0, 10, 10) << false;
    // Adding the 2-byte field to this adjust goes past what an int can hold, so the sum has to be
    // worked out in a wider type to be refused properly.
    QTest::newRow("length: int max adjust") << length(2, true, 0, std::numeric_limits<int>::max()) << false;
    QTest::newRow("length: int min adjust") << length(2, true, 0, std::numeric_limits<int>::min()) << false;
    // A held message's size passes through int: near INT_MAX it overflowed.
    constexpr int int_max = std::numeric_limits<int>::max();
    for (zr_framing_kind kind : {zr_framing_kind::lines, zr_framing_kind::slip, zr_framing_kind::cobs,
                                 zr_framing_kind::length_prefixed, zr_framing_kind::idle_gap}) {
        // length(2) gives the length-prefixed kind a usable field, so that the maximum alone
        // decides whether a row is valid.
        zr_framing f = kind == zr_framing_kind::length_prefixed ? length(2) : of_kind(kind);
        for (int max : {zr_framers::max_message_limit, zr_framers::max_message_limit + 1, int_max - 1, int_max}) {
            f.max_message_bytes = max;
            QTest::addRow("kind %d: max %d", int(kind), max) << f << (max <= zr_framers::max_message_limit);
        }
    }
    QTest::newRow("idle gap: 0 is the default") << gap << true;
    QTest::newRow("idle gap: negative") << bad_gap << false;
}

void test_framers::invalid_reason()
{
    QFETCH(zr_framing, framing);
    QFETCH(bool, valid);
    const QString reason = zr_framers::invalid_reason(framing);
    QVERIFY2(reason.isEmpty() == valid, qPrintable(reason));
    // No decoder is made for refused settings, nor for the kind none, which is valid but has
    // nothing to cut; callers must expect a null pointer for both.
    QCOMPARE(bool(zr_framers::make_decoder(framing)), valid && framing.kind != zr_framing_kind::none);
}

// As the row names show, parity 0, 2 and 3 stand for none, even and odd, and stop_bits 3 means one
// and a half, not three. For 7O1.5 a character has 1 + 7 + 1 + 1.5 = 10.5 bits, so the gap is
// 36.75 bits, or 3828.1 us at 9600, rounded up to 3829.
void test_framers::idle_gap_default_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("data_bits");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("stop_bits");
    QTest::addColumn<int>("gap_us");
    // 3.5 characters of start + data + parity + stop bits, rounded up.
    QTest::newRow("9600 8N1: 35 bits") << 9600 << 8 << 0 << 1 << 3646;
    QTest::newRow("19200 8E1: 38.5 bits") << 19200 << 8 << 2 << 1 << 2006;
    QTest::newRow("9600 8N2") << 9600 << 8 << 0 << 2 << 4011;
    QTest::newRow("9600 7O1.5: 36.75 bits") << 9600 << 7 << 3 << 3 << 3829;
    QTest::newRow("115200 8N1") << 115200 << 8 << 0 << 1 << 304;
    QTest::newRow("1000000 8N1: exact") << 1000000 << 8 << 0 << 1 << 35;
    // Without a baud rate there is no bit time to work from; the result is 0 rather than a
    // division by zero.
    QTest::newRow("no baud rate") << 0 << 8 << 0 << 1 << 0;
}

void test_framers::idle_gap_default()
{
    QFETCH(int, baud);
    QFETCH(int, data_bits);
    QFETCH(int, parity);
    QFETCH(int, stop_bits);
    QFETCH(int, gap_us);
    QCOMPARE(zr_framers::idle_gap_default_us(baud, data_bits, parity, stop_bits), gap_us);
}

// Streams of real messages mixed with noise, for random framings, in random
// chunkings: each decoder must agree with its model throughout.
void test_framers::matches_models_on_random_streams()
{
    // The fixed seed makes a failing round come back on the next run. Where several picks stand in
    // one argument list, C++ leaves their order open, so another compiler may build different
    // streams.
    std::mt19937 random(20261225);
    // Gives 0 to n - 1; n must be at least 1, because the remainder by zero is undefined.
    auto pick = [&](int n) { return int(random() % unsigned(n)); };
    for (int round = 0; round < 3000; ++round) {
        zr_framing f;
        // One round in four has a limit of 1 to 8, so that even short payloads go over it; the
        // others allow 64 to 263 bytes.
        const int max = pick(4) == 0 ? 1 + pick(8) : 64 + pick(200);
        switch (pick(5)) {
        case 0:
            // Cuts one to three bytes from the first five of the string, which gives CR LF as well
            // as LF LF, whose two bytes can overlap in a run of LFs.
            f = lines(QByteArray("\r\n\n\xC0" "ab").mid(pick(3), 1 + pick(3)), pick(2) == 0, max);
            break;
        case 1:
            f = of_kind(zr_framing_kind::slip, max);
            break;
        case 2:
            f = of_kind(zr_framing_kind::cobs, max);
            break;
        case 3: {
            const int bytes = 1 << pick(3);
            const int offset = pick(3);
            // One adjust in three cancels header and field, so the field counts the whole message;
            // the others run from -1 to 2. The raised maximum keeps the settings valid: offset +
            // bytes + 2 stays below offset + bytes + 4.
            f = length(bytes, pick(2) == 0, offset, pick(3) == 0 ? -(offset + bytes) : pick(4) - 1,
                       qMax(max, offset + bytes + 4));
            break;
        }
        default:
            f = of_kind(zr_framing_kind::idle_gap, max);
        }
        QVERIFY2(zr_framers::invalid_reason(f).isEmpty(), qPrintable(zr_framers::invalid_reason(f)));
        // Framed payloads of special bytes, with noise between some of them.
        const char alphabet[] = "\x00\x01\x02\xC0\xDB\xDC\xDD\r\n\xFF" "a" "b";
        QByteArray stream;
        const int messages = pick(12);
        for (int m = 0; m < messages; ++m) {
            QByteArray payload;
            // One payload in four may reach twice the limit and one byte more, so that overlong
            // messages occur; the others have at most 11 bytes.
            const int size = pick(4) == 0 ? pick(2 * max + 2) : pick(12);
            // The alphabet holds a zero byte, so its size comes from sizeof, less one for the
            // terminator that ends the literal.
            for (int i = 0; i < size; ++i)
                payload.append(alphabet[pick(int(sizeof alphabet) - 1)]);
            // encode appends to stream itself, so only two cases are left for the raw payload: one
            // in three by choice, and those encode refuses, such as one shorter than its header.
            if (pick(3) == 0 || !zr_framers::encode(f, payload, stream))
                stream += payload; // raw noise
        }
        std::vector<framer_block> blocks;
        for (std::size_t at = 0; at < std::size_t(stream.size());) {
            // Half of the blocks have 1 to 4 bytes, which cuts inside escapes and length fields;
            // the others have up to 64. A block has at least one byte, so the loop always moves
            // on, and the last is trimmed to what is left.
            const std::size_t size = std::min(std::size_t(1 + pick(pick(2) ? 4 : 64)), std::size_t(stream.size()) - at);
            // Silences are marked for idle gap alone, after about one block in three; the other
            // kinds find their message ends in the bytes.
            blocks.push_back({at, size, f.kind == zr_framing_kind::idle_gap && pick(3) == 0});
            at += size;
        }
        const framer_outcome outcome = check_framer(f, stream.constData(), blocks);
        // The text carries the round, the kind and the whole stream in hex, since there is no row
        // name to tell which random case failed.
        QVERIFY2(outcome.error.empty(),
                 qPrintable(QStringLiteral("round %1, kind %2, stream %3: %4")
                                .arg(round).arg(int(f.kind)).arg(QString::fromLatin1(stream.toHex()))
                                .arg(QString::fromStdString(outcome.error))));
    }
}

// The framers need no event loop, so the tests run without an application object. The moc file is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_APPLESS_MAIN(test_framers)
#include "test_framers.moc"
