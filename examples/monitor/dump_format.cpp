// SPDX-License-Identifier: MIT
#include "dump_format.h"

#include <QSerialPort>

namespace {

// digits is a minimum width, not a limit: 7 with two digits gives 0x07, while a value that needs
// more digits is printed in full.
QString hex(uint value, int digits)
{
    return QStringLiteral("0x%1").arg(value, digits, 16, QLatin1Char('0'));
}

} // namespace

QString time_stamp(const QTime& time)
{
    return time.toString(QStringLiteral("HH:mm:ss.zzz"));
}

QStringList hex_dump(const QByteArray& bytes)
{
    constexpr int per_line = 16;
    QStringList lines;
    for (int offset = 0; offset < bytes.size(); offset += per_line) {
        const QByteArray chunk = bytes.mid(offset, per_line);
        QString hex_part;
        QString text_part;
        // Runs over all 16 columns, not just the bytes present, so a short last row is padded with
        // blanks and its text column lines up with the rows above. Empty input never gets here and
        // yields an empty list.
        for (int i = 0; i < per_line; ++i) {
            if (i < chunk.size()) {
                const uchar c = uchar(chunk[i]);
                hex_part += QStringLiteral("%1 ").arg(c, 2, 16, QLatin1Char('0'));
                text_part += (c >= 0x20 && c < 0x7f) ? QChar(c) : QChar('.');
            } else {
                hex_part += QStringLiteral("   ");
            }
            // Outside the branch above, so padded rows get the middle gap too and keep the same
            // width.
            if (i == per_line / 2 - 1)
                hex_part += QLatin1Char(' ');
        }
        // The device's text goes in with the last arg() call, so a "%1" among the received bytes
        // is not taken for a place marker. The offset grows past four digits from 0x10000 on.
        lines << QStringLiteral("  %1  %2 |%3|").arg(offset, 4, 16, QLatin1Char('0')).arg(hex_part, text_part);
    }
    return lines;
}

QString frame_text(const ZrSerialFrame& frame)
{
    QStringList words;
    // Indexed: the record is packed, so no references into it.
    for (int i = 0; i < 8; ++i)
        words << hex(frame.data[i], 4);
    return QStringLiteral("user %1  data %2  sum %3")
        .arg(hex(frame.user_byte, 2), words.join(QLatin1Char(' ')), hex(frame.check_sum, 2));
}

// Adds the high and low byte of each word, so the byte order of the words makes no difference. The
// sum wraps modulo 256: user byte 0xFF and a single nonzero word 0x0102 give 0xFF + 1 + 2 = 0x102,
// kept as 0x02. demo_device::encode() sums its good frames the same way, so the two must change
// together.
quint8 frame_sum(const ZrSerialFrame& frame)
{
    quint8 sum = frame.user_byte;
    for (int i = 0; i < 8; ++i)
        sum = quint8(sum + (frame.data[i] >> 8) + (frame.data[i] & 0xFF));
    return sum;
}

QString state_text(int code)
{
    switch (code) {
    case SerialNoError: return QStringLiteral("SerialNoError (0): the port is open");
    case SerialNotFound: return QStringLiteral("SerialNotFound (1): the system lists no such port");
    case SerialOpenFailed: return QStringLiteral("SerialOpenFailed (2): the port could not be opened");
    case SerialClosed: return QStringLiteral("SerialClosed (3): the port was closed");
    case SerialNotExisted: return QStringLiteral("SerialNotExisted (4): no such port was open");
    }
    // Reached by every code without a case above, so an unexpected number still shows up in the
    // output.
    return QStringLiteral("unknown state (%1)").arg(code);
}

void append_shown(QString* out, uint c, bool utf8)
{
    // Has to come before the control test below, which would turn these three into \x09, \x0d and
    // \x0a.
    if (c == '\t' || c == '\r' || c == '\n') {
        *out += QLatin1Char('\\');
        *out += QLatin1Char(c == '\t' ? 't' : c == '\r' ? 'r' : 'n');
        return;
    }
    QString one;
    // A QChar is one UTF-16 unit, so a code point above U+FFFF takes two: U+1F600 becomes D83D
    // DE00.
    if (QChar::requiresSurrogates(c)) {
        one += QChar(QChar::highSurrogate(c));
        one += QChar(QChar::lowSurrogate(c));
    } else {
        one += QChar(ushort(c));
    }
    const bool control = c < 0x20 || (c >= 0x7f && c <= 0x9f);
    // A backslash passes through here unchanged; text_view::append_char() doubles it before it
    // would get this far.
    if (!control && (c < 0x80 || utf8)) {
        *out += one;
        return;
    }
    // Escapes the UTF-8 bytes, not the code point: U+009B comes out as \xc2\x9b, and so does any
    // non-ASCII character in its own bytes when utf8 is false.
    for (const char b : one.toUtf8())
        *out += QStringLiteral("\\x%1").arg(uchar(b), 2, 16, QLatin1Char('0'));
}

QString shown_text(const QString& text, bool utf8)
{
    QString out;
    // toUcs4() makes a lone surrogate U+FFFD, which is printable.
    for (const uint c : text.toUcs4())
        append_shown(&out, c, utf8);
    return out;
}

namespace {

// The length of the UTF-8 sequence that lead starts, 0 when it starts none.
int sequence_length(uchar lead)
{
    // C0 and C1 are left out because they could only spell values below 0x80, which take one byte.
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0; // ASCII is handled before; 80..C1 and F5..FF start nothing
}

// Whether byte may follow lead at position i (1..3) of its sequence; the
// second byte's range rules out overlong forms, surrogates and code points
// beyond U+10FFFF.
bool continues(uchar lead, int i, uchar byte)
{
    uchar low = 0x80;
    uchar high = 0xBF;
    // Only four lead bytes narrow the second byte. E0 80..9F would encode values below U+0800, ED
    // A0..BF the surrogates D800..DFFF, F0 80..8F values below U+10000, and F4 90..BF values above
    // U+10FFFF. Later bytes use the full 80..BF range.
    if (i == 1) {
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
        else if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    }
    return byte >= low && byte <= high;
}

} // namespace

// m_cr stands for a CR that was received but not yet shown. Whatever is appended next, other than
// the LF that completes a line end, must settle it first or the output would lose its order.
void text_view::settle_cr(QString* out)
{
    if (!m_cr)
        return;
    m_cr = false;
    *out += QStringLiteral("\\r");
}

void text_view::append_byte(QString* out, uchar byte)
{
    settle_cr(out);
    *out += QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0'));
}

void text_view::append_char(QString* out, uint c)
{
    // CR LF collapses into one new line; the held CR is dropped, not shown.
    if (m_cr && c == '\n') {
        m_cr = false;
        *out += QLatin1Char('\n');
        return;
    }
    // Before the CR test, so that of two CRs in a row the first is shown and the second held: CR
    // CR LF gives \r and then a new line.
    settle_cr(out);
    if (c == '\r')
        m_cr = true;
    else if (c == '\n')
        *out += QLatin1Char('\n');
    else if (c == '\\')
        *out += QStringLiteral("\\\\");
    else
        append_shown(out, c, m_utf8);
}

QString text_view::feed(const QByteArray& piece)
{
    // Invariant: m_tail holds at most three bytes, a lead byte and the valid
    // continuation bytes after it, one short of a whole character at least.
    const QByteArray bytes = m_tail.isEmpty() ? piece : m_tail + piece;
    m_tail.clear();
    QString out;
    const int size = int(bytes.size());
    int i = 0;
    while (i < size) {
        const uchar lead = uchar(bytes[i]);
        // Every byte of a multi-byte UTF-8 sequence is 0x80 or above, so a smaller one is a
        // character by itself.
        if (lead < 0x80 || !m_utf8) {
            // Without UTF-8 every other byte is escaped as it is.
            if (lead < 0x80)
                append_char(&out, lead);
            else
                append_byte(&out, lead);
            ++i;
            continue;
        }
        const int length = sequence_length(lead);
        int valid = 1; // bytes of the sequence that are in and fit
        while (length > 0 && valid < length && i + valid < size && continues(lead, valid, uchar(bytes[i + valid])))
            ++valid;
        // Input ran out while every byte so far fits, so the sequence may still be completed. E2
        // 82 at the end of a piece is held, and AC at the start of the next makes it U+20AC. A
        // byte that does not fit stops the count before size and falls to the case below.
        if (length > 0 && valid < length && i + valid == size) {
            m_tail = bytes.mid(i); // the rest comes with the next piece
            break;
        }
        // For E2 82 41, E2 is escaped, then 82 on its own turn as it starts nothing, and 41 is
        // still shown as A.
        if (length == 0 || valid < length) {
            // Only the lead byte goes: what follows may start a character.
            append_byte(&out, lead);
            ++i;
            continue;
        }
        // Keeps the payload bits of the lead byte, then adds six from each continuation byte: E2
        // 82 AC goes 0x2, 0x82, 0x20AC. No range check is needed, since continues() has already
        // refused the bad values.
        uint c = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
        for (int k = 1; k < length; ++k)
            c = (c << 6) | (uchar(bytes[i + k]) & 0x3F);
        append_char(&out, c);
        i += length;
    }
    return out;
}

QString text_view::flush()
{
    QString out;
    // A held CR came before any bytes in m_tail, so it is shown first. Both are empty afterwards,
    // and the view can start on new input.
    settle_cr(&out);
    for (const char b : m_tail)
        append_byte(&out, uchar(b));
    m_tail.clear();
    return out;
}

QString stamp_lines(const QString& text, const QString& stamp, bool at_line_start)
{
    QString out;
    out.reserve(text.size() + stamp.size());
    // Nothing is remembered between calls, so the caller has to track whether the last text ended
    // a line; log_stamper keeps that itself.
    bool line_start = at_line_start;
    for (const QChar c : text) {
        if (line_start)
            out += stamp;
        out += c;
        // Only notes the line end; the stamp waits for a next character. "a\nb" gets two stamps,
        // "a\n" just one.
        line_start = c == QLatin1Char('\n');
    }
    return out;
}

namespace {

// Whether text holds the screen's own stamp ("HH:mm:ss.zzz ") at from.
bool stamped_at(const QString& text, int from)
{
    // A d matches a digit, any other character only itself.
    static const QString pattern = QStringLiteral("dd:dd:dd.ddd ");
    // A stamp counts only when it is whole within this text; a line whose stamp is cut off gets
    // the full date and time.
    if (text.size() - from < pattern.size())
        return false;
    for (int i = 0; i < pattern.size(); ++i) {
        const QChar c = text.at(from + i);
        if (pattern.at(i) == QLatin1Char('d') ? !c.isDigit() : c != pattern.at(i))
            return false;
    }
    return true;
}

} // namespace

QString log_stamper::feed(const QString& text, const QDateTime& now)
{
    // Returns before m_line_start is touched, so an empty piece does not change where the next one
    // stands.
    if (text.isEmpty())
        return QString();
    // One stamp a line: a line the screen stamped already gets the date
    // in front of its time, any other the date and the time.
    const QString date = now.toString(QStringLiteral("yyyy-MM-dd "));
    const QString full = date + now.toString(QStringLiteral("HH:mm:ss.zzz "));
    QString out;
    out.reserve(text.size() + full.size());
    bool line_start = m_line_start;
    for (int i = 0; i < text.size(); ++i) {
        if (line_start)
            out += stamped_at(text, i) ? date : full;
        out += text.at(i);
        line_start = text.at(i) == QLatin1Char('\n');
    }
    // Carries over to the next piece, so the rest of an unfinished line gets no second stamp.
    m_line_start = line_start;
    return out;
}

QStringList stats_lines(const zr_port_stats& s, bool utf8)
{
    // Zero or less means that no byte has come. Otherwise the time of day is shown in local time,
    // without its date.
    const QString last_receive =
        s.last_receive_ms > 0
            ? QStringLiteral("the last byte came at ")
                  + time_stamp(QDateTime::fromMSecsSinceEpoch(s.last_receive_ms).time())
            : QStringLiteral("nothing received yet");
    return {
        QStringLiteral("  the port is %1; %2").arg(s.open ? QStringLiteral("open") : QStringLiteral("not open"),
                                                   last_receive),
        QStringLiteral("  bytes: %1 received, %2 sent, %3 waiting to be sent; %4 sends dropped")
            .arg(s.bytes_received)
            .arg(s.bytes_sent)
            .arg(s.bytes_queued)
            .arg(s.sends_dropped),
        QStringLiteral("  frames: %1 good, %2 with a bad checksum; %3 bytes outside frames")
            .arg(s.frames_received)
            .arg(s.frames_bad_checksum)
            .arg(s.bytes_skipped),
        QStringLiteral("  the device went away %1 times, the port was reopened %2 times").arg(s.losses).arg(s.reopens),
        QStringLiteral("  last error: %1")
            .arg(s.last_error.isEmpty() ? QStringLiteral("none") : shown_text(s.last_error, utf8)),
    };
}

QString lines_text(int lines)
{
    // Must come before the bit tests: -1 has every bit set and would read as all signals on.
    if (lines < 0)
        return QStringLiteral("not known (the port is not open, or its line cannot tell)");
    const auto state = [lines](const char* name, int bit) {
        return QStringLiteral("%1 %2").arg(QLatin1String(name), (lines & bit) ? QStringLiteral("on") : QStringLiteral("off"));
    };
    return QStringLiteral("%1, %2, %3, %4; %5, %6")
        .arg(state("CTS", QSerialPort::ClearToSendSignal), state("DSR", QSerialPort::DataSetReadySignal),
             state("DCD", QSerialPort::DataCarrierDetectSignal), state("RI", QSerialPort::RingIndicatorSignal),
             state("DTR", QSerialPort::DataTerminalReadySignal), state("RTS", QSerialPort::RequestToSendSignal));
}

QString port_line(const zr_port_info& info, bool utf8)
{
    QStringList known;
    if (!info.description.isEmpty())
        known << shown_text(info.description, utf8);
    if (!info.manufacturer.isEmpty())
        known << QStringLiteral("made by %1").arg(shown_text(info.manufacturer, utf8));
    if (!info.serial_number.isEmpty())
        known << QStringLiteral("serial number %1").arg(shown_text(info.serial_number, utf8));
    // has_ids decides, not the numbers, so an id of zero is still printed.
    if (info.has_ids)
        known << QStringLiteral("id %1:%2")
                     .arg(info.vendor_id, 4, 16, QLatin1Char('0'))
                     .arg(info.product_id, 4, 16, QLatin1Char('0'));
    // The negative width pads on the right to ten columns: "ttyUSB0" gets three blanks, and a
    // longer name is not cut.
    QString line = QStringLiteral("%1  %2")
                       .arg(shown_text(info.name, utf8), -10)
                       .arg(shown_text(info.system_location, utf8));
    if (!known.isEmpty())
        line += QStringLiteral("  ") + known.join(QStringLiteral(", "));
    return line;
}

// Keeps no state between calls, unlike text_view: CR LF is written out as \r\n and the result
// stays on one line.
QString escaped_bytes(const QByteArray& bytes)
{
    QString out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        // Where char is signed, 0x9B would be negative and print as ffffff9b without this cast.
        const uchar b = uchar(c);
        // Doubled so that a received backslash followed by x41 cannot be mistaken for the escape
        // of a byte.
        if (b == '\\')
            out += QLatin1String("\\\\");
        else if (b == '\r')
            out += QLatin1String("\\r");
        else if (b == '\n')
            out += QLatin1String("\\n");
        else if (b == '\t')
            out += QLatin1String("\\t");
        else if (b >= 0x20 && b < 0x7F)
            out += QLatin1Char(char(b));
        else
            out += QStringLiteral("\\x%1").arg(uint(b), 2, 16, QLatin1Char('0'));
    }
    return out;
}
