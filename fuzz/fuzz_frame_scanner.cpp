// SPDX-License-Identifier: MIT
// The sync hunt and the body decoder against the naive model, fed any bytes
// in any chunking. The scanner must find the same frames, in the same order,
// and be in the model's state, with the model's counts, at every block boundary.
#include "frame_model.h"
#include "fuzz_input.h"
#include "zr_frame_codec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

fuzz_totals g_totals("fuzz_frame_scanner");

[[noreturn]] void fail(const char* what, size_t at)
{
    g_totals.fail(what, at);
}

bool same(const ZrSerialFrame& a, const ZrSerialFrame& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Any 20 bytes decode as the model decodes them.
void check_decode(const uint8_t* body)
{
    const std::vector<unsigned char> copy(body, body + zr_frame::body_size);
    ZrSerialFrame expected;
    const bool expected_ok = frame_model::decode(copy, expected);
    ZrSerialFrame got;
    const bool got_ok = zr_frame::decode_body(reinterpret_cast<const char*>(body), got);
    if (got_ok != expected_ok)
        fail("decode_body disagrees on the checksum", 0);
    if (got_ok && !same(got, expected))
        fail("decode_body decodes differently", 0);
}

// The scanner counts what the model counts, and every byte fed is accounted for.
void check_totals(const zr_frame::scanner& scanner, const frame_model& model, const char* how, size_t at)
{
    const zr_frame::scanner::counts& totals = scanner.totals();
    if (totals.frames != model.delivered || totals.bad_checksum != model.bad_checksum
        || totals.skipped != model.skipped || size_t(scanner.held()) != model.held.size()) {
        std::fprintf(stderr, "%s: scanner frames %llu, bad %llu, skipped %llu, held %d; model %llu, %llu, %llu, %zu\n",
                     how, static_cast<unsigned long long>(totals.frames),
                     static_cast<unsigned long long>(totals.bad_checksum),
                     static_cast<unsigned long long>(totals.skipped), scanner.held(),
                     static_cast<unsigned long long>(model.delivered),
                     static_cast<unsigned long long>(model.bad_checksum),
                     static_cast<unsigned long long>(model.skipped), model.held.size());
        fail("the scanner counts differently", at);
    }
    if (quint64(model.offset) != quint64(zr_frame::frame_size) * totals.frames + totals.skipped
                                     + quint64(scanner.held()))
        fail("the scanner's totals do not add up to the bytes fed", at);
}

// Any record sent comes back as itself (with the fixed header fields set).
void check_round_trip(const uint8_t* bytes)
{
    ZrSerialFrame record;
    std::memcpy(&record, bytes, sizeof record);
    char line[zr_frame::frame_size];
    zr_frame::encode(record, line);
    if (std::memcmp(line, zr_frame::sync_pattern, zr_frame::sync_size) != 0)
        fail("encode wrote a wrong sync pattern", 0);
    ZrSerialFrame back;
    if (!zr_frame::decode_body(line + zr_frame::sync_size, back))
        fail("an encoded frame fails its checksum", 0);
    zr_frame::swap_byte_order(record); // back to host order
    if (!same(back, record))
        fail("an encoded frame decodes to another record", 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzz_input input(data, size);
    ++g_totals.inputs;
    g_totals.bytes += input.stream_size;

    if (input.stream_size >= size_t(zr_frame::body_size))
        check_decode(input.stream);
    if (input.stream_size >= size_t(zr_frame::frame_size))
        check_round_trip(input.stream);

    // Block by block, model and scanner side by side.
    frame_model model;
    zr_frame::scanner chunked;
    std::vector<ZrSerialFrame> found;
    input.for_each_block([&](size_t offset, size_t length) {
        const char* block = reinterpret_cast<const char*>(input.stream + offset);
        chunked.feed(block, qsizetype(length), [&](const ZrSerialFrame& record) { found.push_back(record); });
        model.push(input.stream + offset, length);
        if (found.size() != model.frames.size())
            fail("the scanner found a different number of frames", offset + length);
        for (size_t i = 0; i < found.size(); ++i) {
            if (!same(found[i], model.frames[i].record))
                fail("the scanner found a different frame", model.frames[i].end_offset);
        }
        if (chunked.sync_state() != model.state())
            fail("the scanner is in another sync state", offset + length);
        check_totals(chunked, model, "chunked", offset + length);
    });

    // A reset drops what is held, as skipped bytes, and keeps the totals.
    const zr_frame::scanner::counts before_reset = chunked.totals();
    const int held = chunked.held();
    chunked.reset();
    if (chunked.held() != 0 || chunked.sync_state() != 0 || chunked.totals().frames != before_reset.frames
        || chunked.totals().bad_checksum != before_reset.bad_checksum
        || chunked.totals().skipped != before_reset.skipped + quint64(held))
        fail("reset did not turn the held bytes into skipped ones", input.stream_size);

    // And all at once, which takes the scanner's whole-frame shortcut.
    zr_frame::scanner whole;
    size_t index = 0;
    whole.feed(reinterpret_cast<const char*>(input.stream), qsizetype(input.stream_size),
               [&](const ZrSerialFrame& record) {
                   if (index >= model.frames.size() || !same(record, model.frames[index].record))
                       fail("one block: the scanner found a different frame", index);
                   ++index;
               });
    if (index != model.frames.size() || whole.sync_state() != model.state())
        fail("one block: the scanner ended elsewhere than the model", index);
    check_totals(whole, model, "one block", input.stream_size);

    g_totals.frames += model.frames.size();
    return 0;
}
