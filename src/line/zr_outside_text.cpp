// SPDX-License-Identifier: MIT
#include "zr_outside_text.h"

namespace zr_text {

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at p (at most `left` bytes), 0 if the
// bytes there are not one. Overlong forms, surrogates and values above
// U+10FFFF are not valid.
int utf8_length(const unsigned char* p, qsizetype left, char32_t* code)
{
    const unsigned char c = p[0];
    int n;
    char32_t v;
    if (c < 0x80) {
        *code = c;
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        v = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        v = c & 0x07;
    } else {
        return 0;
    }
    if (left < n)
        return 0;
    for (int i = 1; i < n; ++i) {
        if (!continuation(p[i]))
            return 0;
        v = v << 6 | (p[i] & 0x3F);
    }
    if ((n == 3 && v < 0x800) || (n == 4 && v < 0x10000) || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    *code = v;
    return n;
}

bool is_control(char32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

void append_hex(QString& out, unsigned char c)
{
    static const char digits[] = "0123456789ABCDEF";
    out += QLatin1String("\\x");
    out += QLatin1Char(digits[c >> 4]);
    out += QLatin1Char(digits[c & 0xF]);
}

} // namespace

QString outside_text(const char* bytes, qsizetype size, qsizetype max_bytes)
{
    QString out;
    if (!bytes || size <= 0)
        return out;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    const qsizetype end = qMin(size, qMax<qsizetype>(max_bytes, 0));
    qsizetype i = 0;
    while (i < end) {
        char32_t code = 0;
        // A character cut by the limit is left out whole, not escaped.
        const int n = utf8_length(p + i, size - i, &code);
        if (n > 0 && i + n > end)
            break;
        if (n == 0 || is_control(code)) {
            for (int k = 0; k < qMax(n, 1); ++k)
                append_hex(out, p[i + k]);
            i += qMax(n, 1);
            continue;
        }
        if (code == U'\\')
            out += QLatin1String("\\\\");
        else if (code < 0x10000)
            out += QChar(char16_t(code));
        else
            out += QString::fromUcs4(&code, 1);
        i += n;
    }
    if (i < size)
        out += QLatin1String("...");
    return out;
}

} // namespace zr_text
