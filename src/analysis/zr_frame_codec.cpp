// SPDX-License-Identifier: MIT
#include "zr_frame_codec.h"

namespace zr_frame {

namespace {

constexpr int checked_from = 7; // user_byte; check_sum itself and the header are not covered

quint16 swapped(quint16 value)
{
    return quint16((value << 8) | (value >> 8));
}

// The record's own bytes; the struct is packed, so offsets are the line offsets.
const quint8* bytes_of(const ZrSerialFrame& record)
{
    return reinterpret_cast<const quint8*>(&record);
}

} // namespace

quint8 checksum(const ZrSerialFrame& record)
{
    const quint8* bytes = bytes_of(record);
    unsigned sum = 0;
    for (int i = checked_from; i < frame_size; ++i)
        sum += bytes[i];
    return quint8(sum);
}

void swap_byte_order(ZrSerialFrame& record)
{
    record.head = swapped(record.head);
    record.length = swapped(record.length);
    for (int i = 0; i < 8; ++i)
        record.data[i] = swapped(record.data[i]);
}

void encode(ZrSerialFrame& record, char* out)
{
    record.head = head_mark;
    record.length = length_value;
    record.data_len = quint8(length_value);
    record.data_len_inv = quint8(~record.data_len);
    record.check_sum = checksum(record);
    // In place on purpose: hosts see the record in line order once it is sent.
    swap_byte_order(record);
    std::memcpy(out, &record, frame_size);
}

bool decode_body(const char* body, ZrSerialFrame& out)
{
    // Everything is taken from the input bytes: reading back what was just
    // stored into out would stall on store forwarding, once per frame.
    out.head = head_mark;
    out.length = length_value;
    std::memcpy(&out.data_len, body, 4); // data_len, data_len_inv, check_sum, user_byte
    const quint8* in = reinterpret_cast<const quint8*>(body);
    unsigned sum = 0;
    for (int i = checked_from - sync_size; i < body_size; ++i)
        sum += in[i];
    // head and length were set in host order already; only the payload arrives in line order.
    for (int i = 0; i < 8; ++i) {
        quint16 word;
        std::memcpy(&word, body + 4 + 2 * i, sizeof word);
        out.data[i] = swapped(word);
    }
    return quint8(sum) == out.check_sum;
}

} // namespace zr_frame
