// SPDX-License-Identifier: MIT
// Idle gap: a message is everything received until the line falls silent.
// The decoder only collects; whoever watches the clock (the channel) calls
// end_message() once the silence has lasted long enough.
#ifndef ZR_IDLE_GAP_FRAMER_H
#define ZR_IDLE_GAP_FRAMER_H

#include "zr_decoder.h"
#include "zr_framing_limits.h"

namespace zr_framers {

// A message that grows past max_message_bytes is dropped whole; what
// arrives until the next end_message() belongs to it and is skipped too.
// end_message() with nothing collected hands over nothing. skipped counts
// exactly the bytes of dropped messages (and a partial one at end_stream).
//
// Invariant between calls: collecting, message holds every byte since the
// last end_message() (at most max_message_bytes) and pending() is its size;
// discarding, nothing is held and pending() is 0.
// buffered() <= max_message_bytes.
class idle_gap_decoder final : public decoder
{
public:
    explicit idle_gap_decoder(int max_message_bytes);

    void end_message(message_sink sink) override;
    qsizetype buffered() const override { return m_message.size(); }

private:
    void take(const char* p, const char* end, message_sink sink) override;
    void restart() override;

    const qsizetype m_max;
    QByteArray m_message;
    bool m_discarding = false;
};

// The default silence that ends a message: 3.5 character times at the given
// line settings (start bit, data bits, a parity bit for parity > 0, and
// the stop bits), in microseconds, rounded up. Takes the tagSerialParam
// values: parity and stop_bits as QSerialPort numbers them (stop_bits 3 is
// one and a half). 0 when baud_rate <= 0.
int idle_gap_default_us(int baud_rate, int data_bits, int parity, int stop_bits);

} // namespace zr_framers

#endif // ZR_IDLE_GAP_FRAMER_H
