// SPDX-License-Identifier: MIT
#include "typed_line.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

typed_line error_line(const QString& text)
{
    typed_line line;
    line.what = typed_line::kind::error;
    line.error = text;
    return line;
}

typed_line bytes_line(const QByteArray& bytes)
{
    typed_line line;
    line.what = typed_line::kind::bytes;
    line.bytes = bytes;
    return line;
}

// Returns 0 to 15, or -1 for any other character. It compares code units with the ASCII ranges, so
// digits of other scripts are rejected too.
int hex_digit(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

typed_line parse_hex(const QString& text)
{
    QString digits = text;
    // Separators go before the digits are paired, so they need not fall between bytes: "0 1,02"
    // reads as 01 02, and "1 2" is the single byte 0x12.
    digits.remove(QRegularExpression(QStringLiteral("[\\s,]")));
    if (digits.isEmpty())
        return error_line(QStringLiteral("hex: needs bytes, e.g. hex: 01 02 ff"));
    // The loop below reads digits[i + 1] without a bounds check and relies on this even count.
    if (digits.size() % 2 != 0)
        return error_line(QStringLiteral("hex: needs two digits per byte"));
    QByteArray bytes;
    for (int i = 0; i < digits.size(); i += 2) {
        const int high = hex_digit(digits[i]);
        const int low = hex_digit(digits[i + 1]);
        if (high < 0 || low < 0)
            return error_line(QStringLiteral("hex: \"%1\" is not a hex byte").arg(digits.mid(i, 2)));
        bytes.append(char(high * 16 + low));
    }
    return bytes_line(bytes);
}

typed_line parse_text(const QString& text)
{
    // Escapes are decoded on the UTF-8 bytes. Every byte of a non-ASCII character is 0x80 or
    // above, so none can be mistaken for a backslash.
    const QByteArray utf8 = text.toUtf8();
    QByteArray bytes;
    for (int i = 0; i < utf8.size(); ++i) {
        const char c = utf8[i];
        if (c != '\\') {
            bytes.append(c);
            continue;
        }
        // Steps from the backslash to the escape letter; the check keeps the switch from reading
        // past the end.
        if (++i >= utf8.size())
            return error_line(QStringLiteral("a line cannot end in a lone \\ (write \\\\)"));
        switch (utf8[i]) {
        case 'r': bytes.append('\r'); break;
        case 'n': bytes.append('\n'); break;
        case 't': bytes.append('\t'); break;
        // Not an octal escape: \012 gives a zero byte followed by the characters 1 and 2.
        case '0': bytes.append('\0'); break;
        case '\\': bytes.append('\\'); break;
        case 'x': {
            // A digit beyond the end of the line counts as -1, so a cut-off \x4 gets the same
            // error as \xZZ.
            const int high = i + 1 < utf8.size() ? hex_digit(QChar(utf8[i + 1])) : -1;
            const int low = i + 2 < utf8.size() ? hex_digit(QChar(utf8[i + 2])) : -1;
            if (high < 0 || low < 0)
                return error_line(QStringLiteral("\\x needs two hex digits"));
            bytes.append(char(high * 16 + low));
            // i stands on the x; this moves it to the second digit and the loop's ++i goes past
            // it. Exactly two digits are taken, so \x41B is the byte 0x41 and then B.
            i += 2;
            break;
        }
        default:
            return error_line(QStringLiteral("unknown escape \\%1").arg(QChar(utf8[i])));
        }
    }
    return bytes_line(bytes);
}

// Decimal, or hex after 0x; no octal surprises from a leading 0.
bool to_number(const QString& token, uint high, uint* value)
{
    bool ok = false;
    const bool hex = token.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
    const qulonglong n = hex ? token.mid(2).toULongLong(&ok, 16) : token.toULongLong(&ok, 10);
    // The range is checked at full width, before the cast to uint could wrap a large number into
    // range. On failure *value is left untouched.
    if (!ok || n > high)
        return false;
    *value = uint(n);
    return true;
}

} // namespace

typed_line parse_raw_line(const QString& line)
{
    // Only a truly empty line asks for nothing; a line of blanks is sent as text.
    if (line.isEmpty())
        return typed_line();
    if (line.startsWith(QLatin1String("hex:"), Qt::CaseInsensitive))
        return parse_hex(line.mid(4));
    return parse_text(line);
}

typed_line parse_frame_line(const QString& line)
{
    // Runs of separators count as one, so "1,,2" equals "1 2" and a word cannot be left out by
    // leaving its place empty.
    const QStringList tokens =
        line.split(QRegularExpression(QStringLiteral("[\\s,]+")), Qt::SkipEmptyParts);
    if (tokens.isEmpty())
        return typed_line();
    // Also keeps the index i - 1 below within the eight words.
    if (tokens.size() > 9)
        return error_line(QStringLiteral("a frame has a user byte and at most eight words, not %1 numbers")
                              .arg(tokens.size()));
    // Words not typed stay 0: "0xA5 258" gives user_byte 165, words[0] 258 and seven zeros.
    typed_line result;
    result.what = typed_line::kind::frame;
    for (int i = 0; i < tokens.size(); ++i) {
        uint n = 0;
        if (i == 0) {
            if (!to_number(tokens[i], 0xFF, &n))
                return error_line(QStringLiteral("the user byte is 0 to 255 (or 0x00 to 0xff), not \"%1\"")
                                      .arg(tokens[i]));
            result.user_byte = quint8(n);
        } else {
            if (!to_number(tokens[i], 0xFFFF, &n))
                return error_line(QStringLiteral("a data word is 0 to 65535 (or 0x0000 to 0xffff), not \"%1\"")
                                      .arg(tokens[i]));
            result.words[size_t(i - 1)] = quint16(n);
        }
    }
    return result;
}
