// SPDX-License-Identifier: MIT
// How large a framed message may be. A decoder holds up to a message and
// a little more in one QByteArray, whose size is an int in Qt 5 and is
// passed as one throughout: a limit near INT_MAX would overflow on the
// way there. 1 GiB leaves headroom for every kind's arithmetic and is far
// beyond anything a serial device frames.
#ifndef ZR_FRAMING_LIMITS_H
#define ZR_FRAMING_LIMITS_H

#include <QtCore/qglobal.h>

#include <limits>

namespace zr_framers {

constexpr int max_message_limit = 1 << 30;

// A framed block for sending: the encoder sizes it up front for the worst
// case (SLIP doubles every byte), and that size must fit an int too.
constexpr qint64 max_encoded_bytes = qint64(std::numeric_limits<int>::max()) - 64;

// The limit a decoder works with: the host's, never above max_message_limit.
constexpr qsizetype bounded_message_bytes(int max_message_bytes)
{
    return max_message_bytes > max_message_limit ? max_message_limit : max_message_bytes;
}

} // namespace zr_framers

#endif // ZR_FRAMING_LIMITS_H
