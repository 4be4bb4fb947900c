// SPDX-License-Identifier: MIT
// How a fuzz input is read: a few leading bytes choose the chunking, the
// rest is the byte stream from the line (or the server). Every fuzz target
// reads its input so; the frame targets share one corpus.
//
//   byte 0        n = byte % 16 chunk-size bytes follow (0: the whole stream in one block)
//   bytes 1..n    chunk sizes, used in turn; 0 means an empty block
//   the rest      the stream
#ifndef ZR_FUZZ_INPUT_H
#define ZR_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

struct fuzz_input
{
    const uint8_t* sizes = nullptr;
    size_t size_count = 0;
    const uint8_t* stream = nullptr;
    size_t stream_size = 0;

    fuzz_input(const uint8_t* data, size_t size)
    {
        if (size == 0)
            return;
        size_count = data[0] % 16;
        if (size_count > size - 1)
            size_count = size - 1;
        sizes = data + 1;
        stream = data + 1 + size_count;
        stream_size = size - 1 - size_count;
    }

    // Calls block(offset, length) for consecutive blocks covering the
    // stream, empty blocks included; a run of empty sizes cannot stall it.
    template <typename Block>
    void for_each_block(Block&& block) const
    {
        if (size_count == 0) {
            block(size_t(0), stream_size);
            return;
        }
        size_t offset = 0;
        size_t turn = 0;
        size_t empties_in_row = 0;
        while (offset < stream_size) {
            size_t length = sizes[turn++ % size_count];
            if (length == 0 && ++empties_in_row > size_count)
                length = 1;
            if (length != 0)
                empties_in_row = 0;
            if (length > stream_size - offset)
                length = stream_size - offset;
            block(offset, length);
            offset += length;
        }
    }
};

// What a target has checked, printed when the fuzzer exits.
struct fuzz_totals
{
    const char* target;
    const char* unit; // what `frames` counts
    unsigned long long inputs = 0;
    unsigned long long bytes = 0;
    unsigned long long frames = 0;

    explicit fuzz_totals(const char* name, const char* what = "frames") : target(name), unit(what) {}
    ~fuzz_totals()
    {
        std::fprintf(stderr, "%s: %llu inputs, %llu stream bytes checked, %llu %s matched\n",
                     target, inputs, bytes, frames, unit);
    }

    // A disagreement with the model: abort, so that libFuzzer keeps the input.
    [[noreturn]] void fail(const char* what, size_t at) const
    {
        std::fprintf(stderr, "%s: %s (at %zu)\n", target, what, at);
        std::abort();
    }
};

#endif // ZR_FUZZ_INPUT_H
