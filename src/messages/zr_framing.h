// SPDX-License-Identifier: MIT
// One port's framing as a whole: checking a zr_framing, making its decoder
// and framing a payload for sending. The channel uses only this header.
#ifndef ZR_FRAMING_H
#define ZR_FRAMING_H

#include "zr_cobs_framer.h"
#include "zr_decoder.h"
#include "zr_framing_limits.h"
#include "zr_idle_gap_framer.h"
#include "zr_length_framer.h"
#include "zr_line_framer.h"
#include "zr_serial_manager.h"
#include "zr_slip_framer.h"

#include <QtCore/QString>

#include <memory>

namespace zr_framers {

// Why framing cannot be used, or an empty text when it can. Only the
// fields its kind uses are looked at (none uses none of them):
// max_message_bytes from 1 to max_message_limit for every other kind; lines: a delimiter of one
// byte or more; length_prefixed: length_bytes 1, 2 or 4, length_offset >= 0
// and the header (length_offset + length_bytes) within max_message_bytes,
// length_adjust from -(length_offset + length_bytes), for a field that
// counts the header and itself, up to what leaves room for a body within
// max_message_bytes; idle_gap: gap_us >= 0.
QString invalid_reason(const zr_framing& framing);

// The decoder for a valid framing; nullptr for none or an invalid one.
std::unique_ptr<decoder> make_decoder(const zr_framing& framing);

// Appends payload framed for sending: lines add the delimiter, slip and
// cobs encode (see slip_encode(), cobs_encode()), length_prefixed puts in
// the length field (see length_encode()), none and idle_gap add nothing.
// false, appending nothing, when length_prefixed cannot frame payload,
// framing is invalid or the framed block could outgrow max_encoded_bytes.
bool encode(const zr_framing& framing, const QByteArray& payload, QByteArray& out);

length_format length_format_of(const zr_framing& framing);

} // namespace zr_framers

#endif // ZR_FRAMING_H
