// SPDX-License-Identifier: MIT
// The RFC 2217 client layer on its own: escaping, negotiation and
// the server's replies, checked against bytes written out by hand.
#include "telnet_model.h"
#include "zr_rfc2217.h"

#include <QtTest>

#include <set>

using namespace zr_rfc2217;

namespace {

// Checks a session of the RFC 2217 client without a socket or a server: a test feeds it wire bytes
// or calls its senders, then collects the results through the take functions. Helpers build the
// expected bytes by hand, so the code under test is not measured against itself. Several tests
// repeat one wire with the reads cut in different places, because a TCP read may end inside an
// escape or a subnegotiation. A take empties what it returns, so the order of feeds and takes
// decides what a later comparison sees. The last two pairs check classify_refusal and the parity
// and flow conversions, which need no session.
const char IAC = char(0xFF);
const char SB = char(250);
const char SE = char(240);
const char WILL = char(251);
const char DO = char(253);
const char DONT = char(254);
const char NOP = char(241);
constexpr int bound = int(telnet_filter::max_subnegotiation);

// Takes ints so that values above 127, such as 0xC2, can be written in a braced list without a
// narrowing error; each is cut to one byte here.
QByteArray bytes(std::initializer_list<int> list)
{
    QByteArray out;
    for (int b : list)
        out.append(char(b));
    return out;
}

// Holds 0xFF exactly once, as its last byte, so whatever is appended next also tests the byte
// after an escape.
QByteArray every_byte_value()
{
    QByteArray out;
    for (int i = 0; i < 256; ++i)
        out.append(char(i));
    return out;
}

// The telnet data escape, done the slow obvious way.
QByteArray doubled(const QByteArray& data)
{
    QByteArray out;
    for (char c : data) {
        out.append(c);
        // A data byte equal to IAC is sent twice: 01 FF 02 becomes 01 FF FF 02, one byte longer.
        if (c == IAC)
            out.append(IAC);
    }
    return out;
}

// A server reply as it travels: IAC SB 44 (command + 100) value IAC SE.
QByteArray server_reply(quint8 command, const QByteArray& value)
{
    // The empty QByteArray in front makes each plus an append; without it IAC + SB would add two
    // chars as integers. Only the value is escaped, as the command byte must stay single:
    // set_baudrate, 1, travels as 101.
    return QByteArray() + IAC + SB + char(com_port_option) + char(command + server_offset) + doubled(value)
           + IAC + SE;
}

// The data a session hands over when fed one byte at a time.
QByteArray fed_bytewise(session& s, const QByteArray& wire)
{
    // Data is taken after every byte, which also catches a byte handed over twice or too early.
    // Replies, errors and output stay in the session for the caller to look at.
    QByteArray data;
    for (char c : wire) {
        s.feed(&c, 1);
        data += s.take_data();
    }
    return data;
}

// IAC SB option body IAC SE, the body escaped.
QByteArray subnegotiation(int option, const QByteArray& body)
{
    // Unlike server_reply, the body here includes the command byte, so a caller can choose the
    // exact length that is measured against the bound, or leave the body empty.
    return QByteArray() + IAC + SB + char(option) + doubled(body) + IAC + SE;
}

// What a ser2net in RFC 2217 mode sends first.
QByteArray server_greeting()
{
    // The closing DO 44 is the server agreeing to the com port option; the rest settles
    // suppress-go-ahead (3), echo (1) and binary (0). The negotiation test depends on WILL 1 being
    // the one request here that start() has not already covered.
    return QByteArray() + IAC + WILL + char(3) + IAC + DO + char(3) + IAC + WILL + char(1) + IAC + DONT
           + char(1) + IAC + DO + char(0) + IAC + WILL + char(0) + IAC + DO + char(com_port_option);
}

} // namespace

// Holds no data members: each test builds the sessions it needs, so the tests can run alone or in
// any order. A slot ending in _data supplies the rows for the slot of the same name without that
// ending.
class test_rfc2217 : public QObject
{
    Q_OBJECT
private slots:
    void data_out_is_escaped();
    void data_in_is_unescaped_in_any_split();
    void negotiation();
    void commands_on_the_wire_data();
    void commands_on_the_wire();
    void replies_between_data_in_any_split();
    void any_input_same_in_any_chunking();
    void subnegotiation_bound_data();
    void subnegotiation_bound();
    void unterminated_subnegotiation_of_64_mib();
    void unread_replies_bounded();
    void protocol_errors_bounded();
    void refusals_data();
    void refusals();
    void wire_values_data();
    void wire_values();
};

void test_rfc2217::data_out_is_escaped()
{
    session s;
    // 259 bytes of which four are 0xFF, one from the table and three appended, so 263 go on the
    // wire. The run of three catches an escape that treats neighbouring IACs as already doubled.
    const QByteArray data = every_byte_value() + QByteArray(3, IAC);
    const qsizetype wire = s.send_data(data.constData(), data.size());
    const QByteArray out = s.take_output();
    QCOMPARE(out, doubled(data));
    // The return value of send_data counts wire bytes after escaping, not the bytes passed in.
    QCOMPARE(qsizetype(out.size()), wire);
    // An empty send with a null pointer is allowed and must queue nothing. The output was taken
    // above, so has_output() speaks for this call alone.
    QCOMPARE(s.send_data(nullptr, 0), qsizetype(0));
    QVERIFY(!s.has_output());
}

void test_rfc2217::data_in_is_unescaped_in_any_split()
{
    // Six 0xFF bytes in 516 make a wire of 522, and the four in a row become eight IACs, where a
    // parser that loses count of pairs goes wrong.
    const QByteArray data = every_byte_value() + QByteArray(4, IAC) + every_byte_value();
    const QByteArray wire = doubled(data);
    // Both ends are included, so the first or the second feed is empty once, and some splits fall
    // between the two halves of a doubled IAC.
    for (int split = 0; split <= wire.size(); ++split) {
        session s;
        s.feed(wire.constData(), split);
        s.feed(wire.constData() + split, wire.size() - split);
        QCOMPARE(s.take_data(), data);
        QVERIFY(s.take_replies().isEmpty());
        const QString errors = s.take_protocol_errors();
        QVERIFY2(errors.isEmpty(), qPrintable(errors));
    }
    // Two pieces cut the wire in one place; single bytes cut it everywhere at once, so state must
    // survive every call.
    session bytewise;
    QCOMPARE(fed_bytewise(bytewise, wire), data);
}

void test_rfc2217::negotiation()
{
    session s;
    QVERIFY(!s.com_port_agreed());
    s.start();
    // Taking the offer here also clears it, so the comparison after the greeting sees the answers
    // alone.
    const QByteArray offer = s.take_output();
    // The order of the requests is left open; each has to appear somewhere in the offer.
    for (const QByteArray& want :
         {QByteArray() + IAC + WILL + char(com_port_option), QByteArray() + IAC + WILL + char(0),
          QByteArray() + IAC + DO + char(0), QByteArray() + IAC + WILL + char(3),
          QByteArray() + IAC + DO + char(3)})
        QVERIFY2(offer.contains(want), offer.toHex(' ').constData());

    // Most of the greeting confirms what start() asked for. Answering a confirmation again could
    // make two peers reply to each other without end, so silence is the expected answer to those.
    s.feed(server_greeting());
    QVERIFY(s.com_port_agreed());
    // Only the echo offer is new to us, and we decline it.
    QCOMPARE(s.take_output(), QByteArray() + IAC + DONT + char(1));
    QVERIFY(s.take_data().isEmpty());
}

void test_rfc2217::commands_on_the_wire_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<uint>("value");
    // The body as it appears on the wire, escapes included, which is why the test wraps it without
    // calling doubled().
    QTest::addColumn<QByteArray>("body");
    // The baud rate travels as four bytes, highest first: 115200 is 0x0001C200, hence 00 01 C2 00.
    // The other commands below carry a single byte.
    QTest::newRow("baud 115200") << int(set_baudrate) << 115200u << bytes({1, 0x00, 0x01, 0xC2, 0x00});
    // 0x0001FFFF is 00 01 FF FF, and each FF is doubled, so a four-byte value takes six bytes.
    QTest::newRow("baud holding 0xFF") << int(set_baudrate) << 0x0001FFFFu
                                       << bytes({1, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF});
    QTest::newRow("data bits 7") << int(set_datasize) << 7u << bytes({2, 7});
    QTest::newRow("parity even") << int(set_parity) << 3u << bytes({3, 3});
    QTest::newRow("stop 1.5") << int(set_stopsize) << 3u << bytes({4, 3});
    QTest::newRow("DTR on") << int(set_control) << uint(dtr_on) << bytes({5, 8});
    QTest::newRow("RTS off") << int(set_control) << uint(rts_off) << bytes({5, 12});
}

void test_rfc2217::commands_on_the_wire()
{
    QFETCH(int, command);
    QFETCH(uint, value);
    QFETCH(QByteArray, body);
    session s;
    const qsizetype wire = s.send_command(quint8(command), value);
    const QByteArray want = QByteArray() + IAC + SB + char(com_port_option) + body + IAC + SE;
    QCOMPARE(s.take_output(), want);
    // The returned count covers the frame as well as the body: for 115200 it is 3 bytes of head, 5
    // of body and 2 of tail, 10 in all.
    QCOMPARE(qsizetype(want.size()), wire);
}

void test_rfc2217::replies_between_data_in_any_split()
{
    // Doubled IACs stand directly before the first reply and after the last, where data, escape
    // and subnegotiation meet. The baud value itself holds 0xFF, so unescaping inside a reply is
    // covered too.
    const QByteArray wire = server_greeting() + QByteArray("ab") + IAC + IAC
                            + server_reply(set_baudrate, bytes({0x00, 0x01, 0xFF, 0xFF}))
                            + server_reply(set_datasize, bytes({7})) + QByteArray("c")
                            + server_reply(set_parity, bytes({3})) + server_reply(set_stopsize, bytes({2}))
                            + server_reply(set_control, bytes({5})) + server_reply(notify_modemstate, bytes({0x30}))
                            + server_reply(notify_linestate, bytes({0x60})) + IAC + IAC + QByteArray("d")
                            // a client command echoed back is not a reply
                            + IAC + SB + char(com_port_option) + char(set_parity) + char(1) + IAC + SE;
    // Commands are listed without the server offset, as the session reports them, in wire order;
    // values are read highest byte first, so 00 01 FF FF gives 0x0001FFFF.
    const QList<QPair<int, quint32>> want = {{set_baudrate, 0x0001FFFF}, {set_datasize, 7},
                                             {set_parity, 3},            {set_stopsize, 2},
                                             {set_control, 5},           {notify_modemstate, 0x30},
                                             {notify_linestate, 0x60}};
    for (int split = 0; split <= wire.size(); ++split) {
        session s;
        s.start();
        s.feed(wire.constData(), split);
        // Taking between the two feeds and joining the parts shows that nothing is lost or handed
        // over twice when a reply straddles the split.
        QByteArray data = s.take_data();
        QList<reply> replies = s.take_replies();
        s.feed(wire.constData() + split, wire.size() - split);
        data += s.take_data();
        replies += s.take_replies();
        QCOMPARE(data, QByteArray("ab") + IAC + QByteArray("c") + IAC + QByteArray("d"));
        // Must come before the loop: a failed QCOMPARE leaves the function, so a short list is not
        // indexed past its end.
        QCOMPARE(replies.size(), want.size());
        for (int i = 0; i < want.size(); ++i) {
            QCOMPARE(int(replies[i].command), want[i].first);
            QCOMPARE(replies[i].value, want[i].second);
        }
        // The payload is the unescaped value without the command byte.
        QCOMPARE(replies[0].payload, bytes({0x00, 0x01, 0xFF, 0xFF}));
        QVERIFY(s.com_port_agreed());
    }
}

// Arbitrary bytes, rich in IAC and option codes: whatever the parser makes
// of them must not depend on where the reads split them.
void test_rfc2217::any_input_same_in_any_chunking()
{
    // IAC fills three of the fourteen places so that commands and escapes come up often. 101 and
    // 105 are the server's forms of set_baudrate and set_control, which lets real replies form by
    // chance.
    const char alphabet[] = {IAC, IAC, IAC, SB, SE, WILL, DO, DONT, char(44), char(101), char(105), 0, 1, 'x'};
    // A fixed seed makes every run use the same inputs, so a failing round can be repeated.
    quint32 seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        // The low bits of this kind of generator repeat after short periods, so the upper half is
        // used.
        return seed >> 16;
    };
    for (int round = 0; round < 200; ++round) {
        QByteArray input;
        const int size = int(next() % 600);
        for (int i = 0; i < size; ++i)
            input.append(alphabet[next() % sizeof alphabet]);
        session whole;
        whole.feed(input);
        session pieces;
        QByteArray data;
        QList<reply> replies;
        for (int at = 0; at < input.size();) {
            const int n = 1 + int(next() % 7);
            // The last piece is cut to what is left: with 10 bytes, at 7 and n 5, three are fed,
            // and at then becomes 12, which ends the loop.
            pieces.feed(input.constData() + at, qMin(n, input.size() - at));
            data += pieces.take_data();
            replies += pieces.take_replies();
            at += n;
        }
        QCOMPARE(data, whole.take_data());
        // Comparing two sessions would miss a mistake both make in the same way, so telnet_model
        // reads the same input under the same bound as a third opinion.
        telnet_model model(telnet_filter::max_subnegotiation);
        model.push(reinterpret_cast<const unsigned char*>(input.constData()), size_t(input.size()));
        QCOMPARE(data, QByteArray(model.data.data(), int(model.data.size())));
        const QList<reply> want = whole.take_replies();
        QCOMPARE(replies.size(), want.size());
        for (int i = 0; i < want.size(); ++i) {
            QCOMPARE(replies[i].command, want[i].command);
            QCOMPARE(replies[i].payload, want[i].payload);
        }
        // Output was not taken along the way, so both sides hold their answers to the whole input.
        QCOMPARE(pieces.take_output(), whole.take_output());
        QCOMPARE(pieces.com_port_agreed(), whole.com_port_agreed());
    }
}

void test_rfc2217::subnegotiation_bound_data()
{
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QByteArray>("expected_data");
    QTest::addColumn<int>("expected_replies");
    QTest::addColumn<bool>("expected_broken");
    const QByteArray before("before");
    // The trailing IAC pair must come out as one 0xFF, which shows the parser is back in its data
    // state and not merely passing letters through.
    const QByteArray after = QByteArray("after") + IAC + IAC;
    const QByteArray both = before + "after" + IAC;
    const QByteArray reply_head(1, char(set_baudrate + server_offset));
    // The bound counts the body after the option byte: one command byte and bound - 1 letters fill
    // it exactly.
    QTest::newRow("body at the bound") << before + subnegotiation(44, reply_head + QByteArray(bound - 1, 'A')) + after
                                       << both << 1 << false;
    QTest::newRow("at the bound, last byte escaped")
        << before + subnegotiation(44, reply_head + QByteArray(bound - 2, 'A') + IAC) + after << both << 1 << false;
    // One command byte and bound letters make bound + 1, which breaks the session, so the text
    // after it must not appear as data.
    QTest::newRow("one over the bound") << before + subnegotiation(44, reply_head + QByteArray(bound, 'A')) + after
                                        << before << 0 << true;
    // The escaped IAC counts as one byte, so this body is bound + 1 long. The earlier row with one
    // letter less lands on the bound although its wire form is a byte longer.
    QTest::newRow("over the bound by an escaped IAC")
        << before + subnegotiation(44, reply_head + QByteArray(bound - 1, 'A') + IAC) + after << before << 0 << true;
    QTest::newRow("over the bound, another option")
        << before + subnegotiation(24, QByteArray(bound + 1, 'A')) + after << before << 0 << true;
    QTest::newRow("never ended, then data")
        << before + IAC + SB + char(44) + QByteArray(bound + 900, 'x') + after << before << 0 << true;
    // Nobody agreed to COMPRESS2: the data after it stays plain data.
    QTest::newRow("option not agreed") << before + IAC + WILL + char(86) + subnegotiation(86, QByteArray()) + after
                                       << both << 0 << false;
    // Without a command byte there is nothing to report, yet the session carries on.
    QTest::newRow("empty") << before + IAC + SB + char(44) + IAC + SE + after << both << 0 << false;
    // IAC and another command inside ends it, and the command counts.
    QTest::newRow("ended by another command")
        << before + IAC + SB + char(44) + reply_head + char(0) + IAC + NOP + IAC + SB + char(44) + reply_head
               + IAC + SE + after
        << both << 2 << false;
}

// Whatever the split, an over-long subnegotiation is never data and breaks
// the session; one at the bound is a reply like any other.
void test_rfc2217::subnegotiation_bound()
{
    QFETCH(QByteArray, wire);
    QFETCH(QByteArray, expected_data);
    QFETCH(int, expected_replies);
    QFETCH(bool, expected_broken);
    // Trying every split would mean parsing a long wire once per byte, so the set keeps the places
    // that matter: both ends, the surroundings of the bound, and a sample every 97 bytes.
    // Duplicates vanish in the set.
    std::set<int> splits;
    for (int i = 0; i <= 12; ++i) {
        splits.insert(i);
        splits.insert(wire.size() - i);
    }
    for (int at = bound - 4; at <= bound + 16; ++at)
        splits.insert(at);
    for (int at = 0; at < wire.size(); at += 97)
        splits.insert(at);
    for (int split : splits) {
        // Short rows do not reach the bound: the wire of "empty" is 18 bytes, so the splits chosen
        // near the bound do not fit it.
        if (split < 0 || split > wire.size())
            continue;
        session s;
        s.feed(wire.constData(), split);
        // Checked in mid-stream, where an unfinished subnegotiation is what the session holds.
        QVERIFY(s.held_bytes() <= bound + 1);
        QByteArray data = s.take_data();
        int replies = int(s.take_replies().size());
        s.feed(wire.constData() + split, wire.size() - split);
        data += s.take_data();
        replies += int(s.take_replies().size());
        QCOMPARE(data, expected_data);
        QCOMPARE(replies, expected_replies);
        QCOMPARE(s.broken(), expected_broken);
        // Nothing may stay buffered at the end, whether the subnegotiation completed or broke the
        // session.
        QCOMPARE(s.held_bytes(), qsizetype(0));
        if (expected_broken)
            QVERIFY2(s.broken_reason().contains(QStringLiteral("longer than %1 bytes").arg(bound)),
                     qPrintable(s.broken_reason()));
    }
    session bytewise;
    QCOMPARE(fed_bytewise(bytewise, wire), expected_data);
    QCOMPARE(bytewise.broken(), expected_broken);
}

// A server that opens a subnegotiation and sends 64 MiB more: none of it is
// data, nothing grows, and later data is not read as the device's.
void test_rfc2217::unterminated_subnegotiation_of_64_mib()
{
    session s;
    s.start();
    s.feed(server_greeting() + QByteArray("device") + IAC + SB + char(44) + char(set_baudrate + server_offset));
    // 64 KiB, fed 1024 times, gives the 64 MiB. Memory is checked after each block, so growth
    // shows long before the end.
    const QByteArray block(64 * 1024, 'x');
    for (int i = 0; i < 1024; ++i) {
        s.feed(block);
        QVERIFY(s.held_bytes() <= bound);
    }
    // A late IAC SE must not revive the session: the reply stays unreported and "after" is not
    // data.
    s.feed(QByteArray() + IAC + SE + "after");
    QCOMPARE(s.take_data(), QByteArray("device"));
    QVERIFY(s.take_replies().isEmpty());
    QVERIFY(s.broken());
    QCOMPARE(s.held_bytes(), qsizetype(0));
    QVERIFY(s.com_port_agreed()); // what came before stands
}

void test_rfc2217::unread_replies_bounded()
{
    session s;
    QByteArray flood;
    // Three times the limit, with the upper four bits of i as the value; it is at most 0xF0, so no
    // reply needs an escape.
    for (int i = 0; i < 3 * session::max_unread_replies; ++i)
        flood += server_reply(notify_modemstate, bytes({i & 0xF0}));
    s.feed(flood);
    const QList<reply> kept = s.take_replies();
    QCOMPARE(int(kept.size()), session::max_unread_replies);
    // The last one kept has index max_unread_replies - 1, so the earliest replies stay and later
    // ones are dropped.
    QCOMPARE(kept.last().value, quint32((session::max_unread_replies - 1) & 0xF0));
    QVERIFY2(s.take_protocol_errors().contains(QStringLiteral("%1 replies dropped").arg(2 * session::max_unread_replies)),
             "the drop is said");
    // Taken, there is room again.
    s.feed(server_reply(set_datasize, bytes({8})));
    QCOMPARE(int(s.take_replies().size()), 1);
    QVERIFY(!s.broken());

    // Few replies, but long ones: the byte budget holds too.
    session big;
    // The command byte and bound - 1 letters make the longest body that is still accepted.
    const QByteArray long_reply = server_reply(zr_rfc2217::signature, QByteArray(bound - 1, 's'));
    for (int i = 0; i < 40; ++i)
        big.feed(long_reply);
    // The byte budget stops these well before the count limit could; forty must be at least the
    // quotient here, or the budget would not be reached.
    QCOMPARE(int(big.take_replies().size()), int(session::max_unread_reply_bytes / bound));
}

// A server can make every few bytes a protocol error: the text keeps the
// first ones, counts the rest, and shows no control byte a server sent.
void test_rfc2217::protocol_errors_bounded()
{
    session s;
    QByteArray storm;
    // Each round opens a subnegotiation and cuts it short with NOP, which makes exactly one error
    // per round.
    for (int i = 0; i < 100000; ++i)
        storm += QByteArray() + IAC + SB + char(44) + IAC + NOP;
    s.feed(storm);
    const QStringList lines = s.take_protocol_errors().split(QLatin1Char('\n'));
    // The extra line is the closing count, which covers the errors beyond the first
    // max_protocol_errors.
    QCOMPARE(int(lines.size()), session::max_protocol_errors + 1);
    QVERIFY2(lines.first().contains(QStringLiteral("unexpected byte after IAC")), qPrintable(lines.first()));
    QCOMPARE(lines.last(), QStringLiteral("(and %1 more)").arg(100000 - session::max_protocol_errors));
    // Taking the text starts the count afresh, so a single new error gives one line without a
    // summary, and a second take gives nothing.
    s.feed(QByteArray() + IAC + SB + char(44) + IAC + NOP);
    QCOMPARE(s.take_protocol_errors().count(QLatin1Char('\n')), 0);
    QVERIFY(s.take_protocol_errors().isEmpty());
    QVERIFY(!s.broken());
}

void test_rfc2217::refusals_data()
{
    QTest::addColumn<QByteArray>("held");
    QTest::addColumn<bool>("closed");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QString>("expected_line");
    const int none = int(refusal_state::none), maybe = int(refusal_state::maybe),
              refused = int(refusal_state::refused);
    QTest::newRow("nothing") << QByteArray() << false << none << "";
    QTest::newRow("device data") << QByteArray("\x01\x02hello") << false << none << "";
    // These bytes could still grow into a refusal, so the answer is maybe while the connection is
    // open; once it is closed, nothing can complete them and the next row expects none.
    QTest::newRow("prefix") << QByteArray("Port alr") << false << maybe << "";
    QTest::newRow("prefix, closed") << QByteArray("Port alr") << true << none << "";
    // Even the complete phrase waits for its line end, since more of the message may follow; a
    // close settles it, as a later row shows.
    QTest::newRow("line open") << QByteArray("Port already in use") << false << maybe << "";
    QTest::newRow("in use") << QByteArray("Port already in use\r\n") << false << refused
                            << "Port already in use";
    QTest::newRow("in use, closed, no line end") << QByteArray("Port already in use") << true << refused
                                                 << "Port already in use";
    // Line ends before the message are skipped and do not appear in the reported line.
    QTest::newRow("device in use") << QByteArray("\r\nPort's device already in use\r\n") << false << refused
                                   << "Port's device already in use";
    QTest::newRow("open failure") << QByteArray("Device open failure: Value or file not found\r\n") << true
                                  << refused << "Device open failure: Value or file not found";
    QTest::newRow("diverges") << QByteArray("Port x") << false << none << "";
    // A server's words reach the host escaped: ESC, BEL, C1 CSI (UTF-8 and raw).
    QTest::newRow("in use, with controls")
        << QByteArray("Port already in use\x1b[2J\x07 by \xc2\x9b" "31m\x9b!\r\n") << false << refused
        << "Port already in use\\x1B[2J\\x07 by \\xC2\\x9B31m\\x9B!";
    // The phrase has 19 characters, so the line is those plus refusal_line_limit - 19 letters,
    // then the dots. With the scan used up there is no point in waiting for a line end, so it
    // counts as refused.
    QTest::newRow("no line end within the scan")
        << QByteArray("Port already in use") + QByteArray(int(refusal_scan_limit), 'x') << false << refused
        << QString(QStringLiteral("Port already in use") + QString(int(refusal_line_limit) - 19, QLatin1Char('x'))
                   + QStringLiteral("..."));
    // The line feeds fill the whole scan, so the message behind them is out of reach.
    QTest::newRow("line ends past the scan")
        << QByteArray(int(refusal_scan_limit), '\n') + QByteArray("Port already in use\r\n") << false << none << "";
}

void test_rfc2217::refusals()
{
    QFETCH(QByteArray, held);
    QFETCH(bool, closed);
    QFETCH(int, expected);
    QFETCH(QString, expected_line);
    QString line;
    QCOMPARE(int(classify_refusal(held, closed, &line)), expected);
    QCOMPARE(line, expected_line);
}

void test_rfc2217::wire_values_data()
{
    // Qt's enumeration value, then the value the wire carries for it.
    QTest::addColumn<int>("qt_parity");
    QTest::addColumn<int>("wire_parity");
    QTest::addColumn<int>("qt_flow");
    QTest::addColumn<int>("wire_flow");
    QTest::newRow("none") << 0 << 1 << 0 << 1;
    // Even and odd trade places between the two numberings, 2 to 3 and 3 to 2, and so do space and
    // mark below; a plain offset of one would get them wrong.
    QTest::newRow("even / hardware") << 2 << 3 << 1 << 3;
    QTest::newRow("odd / software") << 3 << 2 << 2 << 2;
    // Flow has three values, so the last two rows repeat "none" to fill the columns.
    QTest::newRow("space") << 4 << 5 << 0 << 1;
    QTest::newRow("mark") << 5 << 4 << 0 << 1;
}

void test_rfc2217::wire_values()
{
    QFETCH(int, qt_parity);
    QFETCH(int, wire_parity);
    QFETCH(int, qt_flow);
    QFETCH(int, wire_flow);
    QCOMPARE(int(parity_to_wire(qt_parity)), wire_parity);
    // Both directions are checked, so a wire value must come back to the Qt value it came from.
    QCOMPARE(parity_from_wire(quint8(wire_parity)), qt_parity);
    QCOMPARE(int(flow_to_wire(qt_flow)), wire_flow);
    QCOMPARE(flow_from_wire(quint8(wire_flow)), qt_flow);
    // Qt leaves 1 unused between no parity and even; a value without a counterpart becomes 0,
    // which is none of the settings above.
    QCOMPARE(int(parity_to_wire(1)), 0); // not a parity value
    QCOMPARE(int(flow_to_wire(3)), 0);
}

// No application object is created, as nothing here needs an event loop.
QTEST_APPLESS_MAIN(test_rfc2217)
#include "test_rfc2217.moc"
