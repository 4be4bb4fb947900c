// SPDX-License-Identifier: MIT
// SLIP (RFC 1055): messages end at END; ESC ESC_END and ESC ESC_ESC stand
// for END and ESC inside a message.
#ifndef ZR_SLIP_FRAMER_H
#define ZR_SLIP_FRAMER_H

#include "zr_decoder.h"
#include "zr_framing_limits.h"

namespace zr_framers {

namespace slip {
constexpr char end = '\xC0';
constexpr char esc = '\xDB';
constexpr char esc_end = '\xDC';
constexpr char esc_esc = '\xDD';
} // namespace slip

// Nothing between two ENDs is no message: such an END is counted with the
// next message's bytes. An ESC followed by anything but ESC_END or ESC_ESC
// (END included) drops the message; so does a message that decodes to more
// than max_message_bytes. A dropped message is skipped through its closing
// END, so skipped counts exactly the wire bytes of dropped messages (and a
// partial one at end_stream).
//
// Invariant between feeds: collecting, message holds the bytes decoded so
// far (at most max_message_bytes) and escape says whether the last byte fed
// was an ESC; discarding, nothing is held and pending() is 0.
// buffered() <= max_message_bytes.
class slip_decoder final : public decoder
{
public:
    explicit slip_decoder(int max_message_bytes);

    qsizetype buffered() const override { return m_message.size(); }

private:
    void take(const char* p, const char* end, message_sink sink) override;
    void restart() override;
    // Decodes [p, run_end), which holds no END, onto the message; false on
    // a bad escape or when the message grows too long.
    bool append_decoded(const char* p, const char* run_end);
    void drop();

    const qsizetype m_max;
    QByteArray m_message;
    bool m_escape = false;
    bool m_discarding = false;
};

// Appends END, payload with every END and ESC escaped, and END. The leading
// END ends whatever line noise the receiver collected since the last
// message, so the noise becomes a message of its own (or nothing) instead of
// spoiling this one; receivers skip the empty message it makes otherwise.
void slip_encode(const QByteArray& payload, QByteArray& out);

} // namespace zr_framers

#endif // ZR_SLIP_FRAMER_H
