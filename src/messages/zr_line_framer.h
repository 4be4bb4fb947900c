// SPDX-License-Identifier: MIT
// Lines: a message ends at a delimiter of one or more bytes.
#ifndef ZR_LINE_FRAMER_H
#define ZR_LINE_FRAMER_H

#include "zr_decoder.h"
#include "zr_framing_limits.h"

namespace zr_framers {

// Every byte belongs to a line, delimiters included, so skipped counts only
// the lines dropped for their length (and a partial line at end_stream).
// An empty line (a delimiter right after another) is a message: empty, or
// the delimiter alone when it is kept.
//
// Invariant between feeds: while collecting, held is the line so far (no
// whole delimiter in it) and held.size() <= hold_limit; once a line has
// grown too long, held is only its last delimiter.size() - 1 bytes, which
// may begin the delimiter that ends it. pending() == held.size().
// buffered() <= max_message_bytes + delimiter.size() - 1.
class line_decoder final : public decoder
{
public:
    // delimiter must not be empty; max_message_bytes >= 1 (see invalid_reason()).
    line_decoder(const QByteArray& delimiter, bool strip_delimiter, int max_message_bytes);

    qsizetype buffered() const override { return m_held.size(); }

private:
    void take(const char* p, const char* end, message_sink sink) override;
    void restart() override;
    // Just behind the first delimiter that ends in [p, end), one that starts
    // in the held bytes included; nullptr when none does.
    const char* find_end(const char* p, const char* end) const;
    // No delimiter ends in [p, end): keeps the bytes, or drops the line once
    // it cannot fit any more.
    void hold(const char* p, const char* end);
    // Keeps only the bytes that may begin a delimiter; the rest is skipped.
    void keep_tail(const char* p, const char* end);

    const QByteArray m_delimiter;
    const bool m_strip;
    const qsizetype m_max;
    // The most bytes a line without its delimiter may hold and still end
    // within max_message_bytes: the last delimiter.size() - 1 of them may
    // turn out to be the delimiter's start.
    const qsizetype m_hold_limit;
    QByteArray m_held;
    bool m_discarding = false; // the line is too long: hunting for its end
    // The last line's size: a line begun is given room for one as long, so
    // a line read in pieces grows without a reallocation per read.
    qsizetype m_last_line = 0;
};

// Appends payload and the delimiter. A delimiter inside payload is sent as
// it stands (the receiver will cut there).
void encode_line(const QByteArray& payload, const QByteArray& delimiter, QByteArray& out);

} // namespace zr_framers

#endif // ZR_LINE_FRAMER_H
