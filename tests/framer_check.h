// SPDX-License-Identifier: MIT
// Runs a decoder and its naive model side by side over one stream cut into
// blocks, and says how they differ. Shared by the unit tests and the fuzz
// target. At every block boundary: the same messages, the same wire bytes
// in them, every byte fed accounted for, and the decoder's memory within
// max_message_bytes plus its kind's small constant. After end_stream(): the
// same dropped and skipped counts, nothing pending and nothing held.
#ifndef ZR_FRAMER_CHECK_H
#define ZR_FRAMER_CHECK_H

#include "framer_models.h"
#include "zr_framing.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct framer_block
{
    std::size_t offset;
    std::size_t size;
    bool gap_after; // the line falls silent after this block (idle_gap's end_message)
};

struct framer_outcome
{
    std::string error; // empty: decoder and model agree
    QList<QByteArray> messages;
    zr_framers::counts totals;
};

// What a decoder may hold beyond max_message_bytes.
inline qsizetype framer_slack(const zr_framing& f)
{
    switch (f.kind) {
    case zr_framing_kind::lines:
        return f.delimiter.size();
    case zr_framing_kind::length_prefixed:
        return qsizetype(f.length_offset) + f.length_bytes;
    default:
        return 0;
    }
}

inline framer_outcome check_framer(const zr_framing& f, const char* stream, const std::vector<framer_block>& blocks)
{
    framer_outcome out;
    const std::unique_ptr<zr_framers::decoder> decoder = zr_framers::make_decoder(f);
    const std::unique_ptr<framer_model> model = make_model(f);
    if (!decoder || !model) {
        out.error = "no decoder for this framing";
        return out;
    }
    const qsizetype bound = qsizetype(f.max_message_bytes) + framer_slack(f);
    auto sink = [&](QByteArray&& message) { out.messages.append(std::move(message)); };
    auto fail = [&](const std::string& what, std::size_t at) {
        out.error = what + " (after stream byte " + std::to_string(at) + ")";
        out.totals = decoder->totals();
    };
    quint64 fed = 0;
    int compared = 0; // messages already found equal
    for (const framer_block& block : blocks) {
        decoder->feed(stream + block.offset, qsizetype(block.size), sink);
        model->push(stream + block.offset, block.size);
        fed += block.size;
        if (block.gap_after) {
            decoder->end_message(sink);
            model->end_message();
        }
        const std::size_t at = block.offset + block.size;
        if (out.messages.size() != model->messages.size()) {
            fail("decoder handed over " + std::to_string(out.messages.size()) + " messages, model "
                     + std::to_string(model->messages.size()),
                 at);
            return out;
        }
        for (int i = compared; i < out.messages.size(); ++i) {
            if (out.messages[i] != model->messages[i]) {
                fail("message " + std::to_string(i) + " differs: decoder " + out.messages[i].toHex().toStdString()
                         + ", model " + model->messages[i].toHex().toStdString(),
                     at);
                return out;
            }
        }
        compared = out.messages.size();
        const zr_framers::counts& t = decoder->totals();
        if (t.messages != quint64(out.messages.size()) || t.message_bytes != model->wire) {
            fail("message counts differ: decoder " + std::to_string(t.messages) + " messages of "
                     + std::to_string(t.message_bytes) + " bytes, model " + std::to_string(model->wire) + " bytes",
                 at);
            return out;
        }
        if (fed != t.message_bytes + t.skipped + quint64(decoder->pending())) {
            fail("bytes fed are not all accounted for: skipped " + std::to_string(t.skipped) + ", pending "
                     + std::to_string(decoder->pending()),
                 at);
            return out;
        }
        if (decoder->buffered() > bound) {
            fail("decoder holds " + std::to_string(decoder->buffered()) + " bytes", at);
            return out;
        }
    }
    decoder->end_stream();
    model->end_stream();
    const zr_framers::counts& t = decoder->totals();
    out.totals = t;
    if (t.dropped != model->dropped || t.skipped != model->skipped || decoder->pending() != 0
        || decoder->buffered() != 0) {
        fail("at the end: decoder dropped " + std::to_string(t.dropped) + ", skipped " + std::to_string(t.skipped)
                 + ", pending " + std::to_string(decoder->pending()) + "; model dropped "
                 + std::to_string(model->dropped) + ", skipped " + std::to_string(model->skipped),
             std::size_t(fed));
    }
    return out;
}

// Blocks of the given sizes in turn (the last one cut to fit).
inline std::vector<framer_block> blocks_of(std::size_t stream_size, const std::vector<std::size_t>& sizes,
                                           bool gap_after_each = false)
{
    std::vector<framer_block> blocks;
    std::size_t offset = 0;
    for (std::size_t turn = 0; offset < stream_size; ++turn) {
        std::size_t size = sizes.empty() ? stream_size : sizes[turn % sizes.size()];
        if (size == 0 || size > stream_size - offset)
            size = stream_size - offset;
        blocks.push_back({offset, size, gap_after_each});
        offset += size;
    }
    return blocks;
}

#endif // ZR_FRAMER_CHECK_H
