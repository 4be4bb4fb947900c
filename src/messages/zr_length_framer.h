// SPDX-License-Identifier: MIT
// Length-prefixed messages: length_offset header bytes, a length field of
// 1, 2 or 4 bytes, then as many bytes as the field plus length_adjust says.
// The message handed over is header, field and body together.
#ifndef ZR_LENGTH_FRAMER_H
#define ZR_LENGTH_FRAMER_H

#include "zr_decoder.h"

namespace zr_framers {

struct length_format
{
    int offset = 0;       // header bytes before the field
    int field_bytes = 2;  // 1, 2 or 4
    bool big_endian = true;
    int adjust = 0;       // added to the field to give the body's size
    int max_message_bytes = 65536;

    int header_bytes() const { return offset + field_bytes; }
};

// A header is false when its body size (field + adjust) is negative or its
// whole message would be longer than max_message_bytes. A false header is
// counted as a dropped message, and the hunt resumes at the next byte: one
// byte after the start of the false header, so only that first byte is
// skipped and the bytes after it are looked at again as a possible header.
// skipped therefore counts one byte per false header, plus a partial
// message at end_stream.
//
// Invariant between feeds: the held bytes from start on are the beginning
// of a candidate message: fewer than header_bytes(), or a good header and
// fewer than its message's bytes. pending() == held bytes from start.
// buffered() <= max_message_bytes + header_bytes().
class length_decoder final : public decoder
{
public:
    // format must be valid (see invalid_reason()).
    explicit length_decoder(const length_format& format);

    qsizetype buffered() const override { return m_held.size(); }

private:
    void take(const char* p, const char* end, message_sink sink) override;
    void restart() override;
    // The whole message's size for the header at h, or -1 for a false header.
    qsizetype message_size(const char* h) const;
    void reject_start();

    const length_format m_format;
    const qsizetype m_header;
    QByteArray m_held;
    qsizetype m_start = 0; // bytes before it are done with; dropped once there are header_bytes() of them
};

// Appends payload with the length field put in after its first
// format.offset bytes, which are the header as the caller wrote it; the
// field says payload.size() - offset - adjust. Returns false, appending
// nothing, when payload is shorter than the header or that value does not
// fit the field.
bool length_encode(const QByteArray& payload, const length_format& format, QByteArray& out);

} // namespace zr_framers

#endif // ZR_LENGTH_FRAMER_H
