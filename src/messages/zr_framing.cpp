// SPDX-License-Identifier: MIT
#include "zr_framing.h"

namespace zr_framers {

length_format length_format_of(const zr_framing& framing)
{
    length_format format;
    format.offset = framing.length_offset;
    format.field_bytes = framing.length_bytes;
    format.big_endian = framing.big_endian;
    format.adjust = framing.length_adjust;
    format.max_message_bytes = framing.max_message_bytes;
    return format;
}

QString invalid_reason(const zr_framing& framing)
{
    switch (framing.kind) {
    case zr_framing_kind::none:
        return QString();
    case zr_framing_kind::lines:
    case zr_framing_kind::slip:
    case zr_framing_kind::cobs:
    case zr_framing_kind::length_prefixed:
    case zr_framing_kind::idle_gap:
        break;
    default:
        return QStringLiteral("unknown framing kind %1").arg(int(framing.kind));
    }
    if (framing.max_message_bytes < 1)
        return QStringLiteral("max_message_bytes is %1; a message needs at least 1 byte")
            .arg(framing.max_message_bytes);
    if (framing.max_message_bytes > max_message_limit)
        return QStringLiteral("max_message_bytes is %1; at most %2 (1 GiB) can be held")
            .arg(framing.max_message_bytes).arg(max_message_limit);
    switch (framing.kind) {
    case zr_framing_kind::lines:
        if (framing.delimiter.isEmpty())
            return QStringLiteral("the delimiter is empty");
        break;
    case zr_framing_kind::length_prefixed: {
        if (framing.length_bytes != 1 && framing.length_bytes != 2 && framing.length_bytes != 4)
            return QStringLiteral("length_bytes is %1; it must be 1, 2 or 4").arg(framing.length_bytes);
        if (framing.length_offset < 0)
            return QStringLiteral("length_offset is %1; it cannot be negative").arg(framing.length_offset);
        const qint64 header = qint64(framing.length_offset) + framing.length_bytes;
        if (header > framing.max_message_bytes)
            return QStringLiteral("the header (%1 bytes) is longer than max_message_bytes (%2)")
                .arg(header).arg(framing.max_message_bytes);
        if (framing.length_adjust < -header)
            return QStringLiteral("length_adjust is %1; below -%2 it would end a message before its length field")
                .arg(framing.length_adjust).arg(header);
        if (framing.length_adjust > framing.max_message_bytes - header)
            return QStringLiteral("length_adjust is %1; every message would be longer than max_message_bytes (%2)")
                .arg(framing.length_adjust).arg(framing.max_message_bytes);
        break;
    }
    case zr_framing_kind::idle_gap:
        if (framing.gap_us < 0)
            return QStringLiteral("gap_us is %1; it cannot be negative").arg(framing.gap_us);
        break;
    default:
        break;
    }
    return QString();
}

std::unique_ptr<decoder> make_decoder(const zr_framing& framing)
{
    if (!invalid_reason(framing).isEmpty())
        return nullptr;
    switch (framing.kind) {
    case zr_framing_kind::lines:
        return std::make_unique<line_decoder>(framing.delimiter, framing.strip_delimiter,
                                              framing.max_message_bytes);
    case zr_framing_kind::slip:
        return std::make_unique<slip_decoder>(framing.max_message_bytes);
    case zr_framing_kind::cobs:
        return std::make_unique<cobs_decoder>(framing.max_message_bytes);
    case zr_framing_kind::length_prefixed:
        return std::make_unique<length_decoder>(length_format_of(framing));
    case zr_framing_kind::idle_gap:
        return std::make_unique<idle_gap_decoder>(framing.max_message_bytes);
    default:
        return nullptr;
    }
}

namespace {

// The most bytes framing can make of n payload bytes.
qint64 worst_encoded_size(const zr_framing& framing, qint64 n)
{
    switch (framing.kind) {
    case zr_framing_kind::lines:
        return n + framing.delimiter.size();
    case zr_framing_kind::slip:
        return 2 * n + 2;
    case zr_framing_kind::cobs:
        return n + n / 254 + 2;
    case zr_framing_kind::length_prefixed:
        return n + framing.length_bytes;
    default:
        return n;
    }
}

} // namespace

bool encode(const zr_framing& framing, const QByteArray& payload, QByteArray& out)
{
    if (!invalid_reason(framing).isEmpty())
        return false;
    if (qint64(out.size()) + worst_encoded_size(framing, payload.size()) > max_encoded_bytes)
        return false;
    switch (framing.kind) {
    case zr_framing_kind::lines:
        encode_line(payload, framing.delimiter, out);
        return true;
    case zr_framing_kind::slip:
        slip_encode(payload, out);
        return true;
    case zr_framing_kind::cobs:
        cobs_encode(payload, out);
        return true;
    case zr_framing_kind::length_prefixed:
        return length_encode(payload, length_format_of(framing), out);
    default:
        out.append(payload);
        return true;
    }
}

} // namespace zr_framers
