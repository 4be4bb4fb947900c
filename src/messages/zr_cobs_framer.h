// SPDX-License-Identifier: MIT
// COBS: each message is COBS-encoded, so it holds no zero byte, and ends at
// a zero byte.
#ifndef ZR_COBS_FRAMER_H
#define ZR_COBS_FRAMER_H

#include "zr_decoder.h"
#include "zr_framing_limits.h"

namespace zr_framers {

// Decoded as the bytes arrive. A code byte c starts a block of c - 1 data
// bytes; a zero is put between one block and the next unless c is 255.
// A message whose last block is cut short by the zero is a bad encoding and
// is dropped; so is one that decodes to more than max_message_bytes. Nothing
// between two zeros is no message (that zero is counted with the next
// message's bytes); "01 00" is the empty message. skipped counts exactly the
// wire bytes of dropped messages (and a partial one at end_stream).
//
// Invariant between feeds: collecting, message holds the bytes decoded so
// far (at most max_message_bytes), block_left the data bytes still due in
// the current block, zero_due whether a zero goes before the next block;
// discarding, nothing is held and pending() is 0.
// buffered() <= max_message_bytes.
class cobs_decoder final : public decoder
{
public:
    explicit cobs_decoder(int max_message_bytes);

    qsizetype buffered() const override { return m_message.size(); }

private:
    void take(const char* p, const char* end, message_sink sink) override;
    void restart() override;
    void drop();
    void start_over();

    const qsizetype m_max;
    QByteArray m_message;
    int m_block_left = 0;
    bool m_zero_due = false;
    bool m_started = false;   // a code byte has been read since the last zero
    bool m_discarding = false;
};

// Appends payload COBS-encoded and the zero that ends it.
void cobs_encode(const QByteArray& payload, QByteArray& out);

} // namespace zr_framers

#endif // ZR_COBS_FRAMER_H
