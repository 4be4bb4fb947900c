// SPDX-License-Identifier: MIT
// Every message framer against its naive model, for any bytes, any framing
// settings and any chunking: the same messages at every block boundary,
// every byte accounted for, memory within max_message_bytes plus a small
// constant, and the same drop counts once the stream ends. Then the input
// as a payload: framed by the encoder, it decodes to itself.
//
//   byte 0        kind 1 + (byte & 7) % 5; bit 3 strip_delimiter, bit 4 big_endian
//   byte 1        max_message_bytes: 1 + byte % 32 below 128, else byte * 4
//   byte 2        delimiter length 1 + byte % 3, taken from bytes 5..7
//   byte 3        length_bytes {1, 2, 4}[byte % 3], length_offset (byte >> 2) % 4,
//                 length_adjust by (byte >> 4) % 4: 0, -(header), -1, +2
//   byte 4        idle gap: the line falls silent after block i when bit i % 8 is set
//   bytes 5..7    delimiter bytes
//   the rest      chunking and stream, as fuzz_input reads them
#include "framer_check.h"
#include "fuzz_input.h"
#include "zr_framing.h"

#include <cstdio>
#include <cstdlib>

namespace {

fuzz_totals g_totals("fuzz_framers");
constexpr std::size_t config_size = 8;

zr_framing framing_of(const uint8_t* c)
{
    zr_framing f;
    f.kind = zr_framing_kind(1 + (c[0] & 7) % 5);
    f.strip_delimiter = (c[0] >> 3) & 1;
    f.big_endian = (c[0] >> 4) & 1;
    f.max_message_bytes = c[1] < 128 ? 1 + c[1] % 32 : c[1] * 4;
    f.delimiter = QByteArray(reinterpret_cast<const char*>(c + 5), 1 + c[2] % 3);
    static const int field_bytes[3] = {1, 2, 4};
    f.length_bytes = field_bytes[c[3] % 3];
    f.length_offset = (c[3] >> 2) % 4;
    const int header = f.length_offset + f.length_bytes;
    switch ((c[3] >> 4) % 4) {
    case 0: f.length_adjust = 0; break;
    case 1: f.length_adjust = -header; break;
    case 2: f.length_adjust = -1; break;
    default: f.length_adjust = 2; break;
    }
    if (f.kind == zr_framing_kind::length_prefixed && f.max_message_bytes < header + 3)
        f.max_message_bytes = header + 3;
    return f;
}

void fail(const std::string& what)
{
    std::fprintf(stderr, "fuzz_framers: %s\n", what.c_str());
    std::abort();
}

// The stream as one payload, framed and cut as the stream was.
void check_round_trip(const zr_framing& f, const QByteArray& payload, const fuzz_input& input)
{
    if (f.kind == zr_framing_kind::lines && (payload + f.delimiter).indexOf(f.delimiter) != payload.size())
        return; // a delimiter would end the line early
    if ((f.kind == zr_framing_kind::slip || f.kind == zr_framing_kind::idle_gap) && payload.isEmpty())
        return; // no message on the line
    QByteArray wire;
    if (!zr_framers::encode(f, payload, wire)) {
        if (f.kind != zr_framing_kind::length_prefixed)
            fail("encode refused a payload");
        return;
    }
    std::vector<framer_block> blocks;
    std::size_t at = 0;
    input.for_each_block([&](size_t, size_t length) {
        if (at < std::size_t(wire.size()) && length > 0) {
            const std::size_t size = std::min(length, std::size_t(wire.size()) - at);
            blocks.push_back({at, size, false});
            at += size;
        }
    });
    if (at < std::size_t(wire.size()))
        blocks.push_back({at, std::size_t(wire.size()) - at, false});
    blocks.back().gap_after = true;
    const framer_outcome outcome = check_framer(f, wire.constData(), blocks);
    if (!outcome.error.empty())
        fail("round trip: " + outcome.error);
    QByteArray expected = f.kind == zr_framing_kind::length_prefixed ? wire : payload;
    if (f.kind == zr_framing_kind::lines && !f.strip_delimiter)
        expected = wire;
    const bool fits = expected.size() <= f.max_message_bytes;
    if (!fits && f.kind == zr_framing_kind::length_prefixed)
        return; // a false header: the hunt goes on inside it
    if (fits != (outcome.messages.size() == 1) || (fits && outcome.messages[0] != expected))
        fail("round trip: the payload did not come back as itself");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < config_size)
        return 0;
    const zr_framing f = framing_of(data);
    if (!zr_framers::invalid_reason(f).isEmpty())
        fail("the fuzz settings are invalid: " + zr_framers::invalid_reason(f).toStdString());
    const fuzz_input input(data + config_size, size - config_size);
    ++g_totals.inputs;
    g_totals.bytes += input.stream_size;

    std::vector<framer_block> blocks;
    input.for_each_block([&](size_t offset, size_t length) {
        blocks.push_back({offset, length, ((data[4] >> (blocks.size() % 8)) & 1) != 0});
    });
    const char* stream = reinterpret_cast<const char*>(input.stream);
    const framer_outcome outcome = check_framer(f, stream ? stream : "", blocks);
    if (!outcome.error.empty())
        fail(outcome.error);
    g_totals.frames += quint64(outcome.messages.size());

    check_round_trip(f, QByteArray(stream ? stream : "", int(input.stream_size)), input);
    return 0;
}
