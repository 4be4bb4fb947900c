// SPDX-License-Identifier: MIT
// Text that came from outside the library (a server's words, a device's
// bytes) made safe to put into a reason, a log line or a terminal: nothing
// in it can move a cursor, clear a screen or start an escape sequence.
//
// Pure functions; safe from any thread.
#ifndef ZR_OUTSIDE_TEXT_H
#define ZR_OUTSIDE_TEXT_H

#include <QByteArray>
#include <QString>

namespace zr_text {

// Input bytes looked at by default: a reason is one line, not a log.
constexpr qsizetype outside_text_limit = 256;

// Printable UTF-8 stays as it is. Every byte of a control character (C0,
// DEL, C1 whether raw like 9B or UTF-8 encoded like C2 9B) and every byte
// that is not part of valid UTF-8 becomes \xHH; a backslash becomes \\, so
// the result reads back unambiguously. At most max_bytes of the input are
// taken, never cutting a character, and "..." marks a cut.
QString outside_text(const char* bytes, qsizetype size, qsizetype max_bytes = outside_text_limit);
inline QString outside_text(const QByteArray& bytes, qsizetype max_bytes = outside_text_limit)
{
    return outside_text(bytes.constData(), bytes.size(), max_bytes);
}

} // namespace zr_text

#endif // ZR_OUTSIDE_TEXT_H
