// SPDX-License-Identifier: MIT
// Parse rates of the message framers alone, registered into bench_parse:
// 80-byte lines, and SLIP and COBS packets of a few dozen to a few hundred
// bytes whose payloads take every byte value, fed in read-sized blocks.
#include "bench_streams.h"
#include "zr_framing.h"

#include <benchmark/benchmark.h>

#include <QList>

#include <algorithm>
#include <memory>

namespace {

// Measures how fast the decoders for lines, SLIP, COBS and length-prefixed messages take a stream
// apart. Each sample function encodes about 1 MiB once and remembers how many messages went in.
// parse then feeds that stream to a decoder block by block and compares the count that comes out.
// The benchmarks register themselves during static initialisation, so this code has no main of its
// own.
constexpr int block_size = 4096;
constexpr int stream_bytes = 1 << 20;

struct sample
{
    QByteArray wire;
    // Number of messages encoded into wire, which parse expects back from each pass.
    long messages = 0;
};

// Printable text, as a GPS receiver or a modem sends it: 79 bytes and "\n".
const sample& line_sample()
{
    static const sample s = [] {
        sample out;
        // 79 bytes give 108 base64 characters, cut to 79. Base64 holds no newline, so each line is
        // exactly one message.
        const QByteArray text = zr_bench::pattern(79, 3).toBase64().left(79);
        while (out.wire.size() < stream_bytes) {
            out.wire += text;
            out.wire += '\n';
            ++out.messages;
        }
        return out;
    }();
    return s;
}

// Payloads of 24 to 407 random bytes, framed by kind.
sample packet_sample(zr_framing_kind kind)
{
    zr_framing framing;
    framing.kind = kind;
    // Twice the stream size is ample: framing only adds bytes, so the payloads used stay within 1
    // MiB plus one packet.
    const QByteArray bytes = zr_bench::pattern(2 * stream_bytes, 11);
    sample out;
    qsizetype at = 0;
    quint32 state = 0x9E3779B9;
    while (out.wire.size() < stream_bytes) {
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat in short cycles, so the size is taken from bit 8
        // upwards.
        const int size = 24 + int((state >> 8) % 384);
        zr_framers::encode(framing, bytes.mid(int(at), size), out.wire);
        at += size;
        ++out.messages;
    }
    return out;
}

const sample& slip_sample()
{
    static const sample s = packet_sample(zr_framing_kind::slip);
    return s;
}

const sample& cobs_sample()
{
    static const sample s = packet_sample(zr_framing_kind::cobs);
    return s;
}

const sample& length_sample()
{
    static const sample s = [] {
        zr_framing framing;
        framing.kind = zr_framing_kind::length_prefixed;
        sample out;
        const QByteArray body = zr_bench::pattern(200, 5);
        while (out.wire.size() < stream_bytes) {
            // Sizes run from 20 to 199 and start over: message 179 has 199 bytes, message 180 has
            // 20 again. The 200-byte body always suffices.
            zr_framers::encode(framing, body.left(20 + int(out.messages % 180)), out.wire);
            ++out.messages;
        }
        return out;
    }();
    return s;
}

void parse(benchmark::State& state, zr_framing_kind kind, const sample& s)
{
    zr_framing framing;
    framing.kind = kind;
    framing.delimiter = "\n";
    long messages = 0;
    qint64 bytes = 0;
    auto sink = [&](QByteArray&& message) {
        ++messages;
        bytes += message.size();
    };
    for (auto _ : state) {
        // A fresh decoder for each pass, so no partial message carries over into the next one.
        const std::unique_ptr<zr_framers::decoder> decoder = zr_framers::make_decoder(framing);
        // The last block may be short: the line stream of 13108 * 80 = 1048640 bytes makes 256
        // full blocks and one of 64.
        for (int at = 0; at < s.wire.size(); at += block_size)
            decoder->feed(s.wire.constData() + at, qMin(block_size, s.wire.size() - at), sink);
        benchmark::DoNotOptimize(bytes);
    }
    // The count runs on over all iterations, hence the product.
    if (messages != s.messages * long(state.iterations()))
        state.SkipWithError("the decoder found the wrong number of messages");
    state.SetBytesProcessed(int64_t(state.iterations()) * s.wire.size());
}

// The sample is built while the arguments are evaluated, before the timed loop starts.
void BM_framer_lines(benchmark::State& state) { parse(state, zr_framing_kind::lines, line_sample()); }
void BM_framer_slip(benchmark::State& state) { parse(state, zr_framing_kind::slip, slip_sample()); }
void BM_framer_cobs(benchmark::State& state) { parse(state, zr_framing_kind::cobs, cobs_sample()); }
void BM_framer_length(benchmark::State& state)
{
    parse(state, zr_framing_kind::length_prefixed, length_sample());
}

// As bench_parse's own: the best of several short repetitions counts.
double best_rate(const std::vector<double>& values)
{
    return *std::max_element(values.begin(), values.end());
}
// rate_reporter in bench_parse.cpp picks the aggregate called "max" and files it under the
// function's name, so both names must match there.
BENCHMARK(BM_framer_lines)->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true)
    ->ComputeStatistics("max", best_rate);
BENCHMARK(BM_framer_slip)->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true)
    ->ComputeStatistics("max", best_rate);
BENCHMARK(BM_framer_cobs)->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true)
    ->ComputeStatistics("max", best_rate);
BENCHMARK(BM_framer_length)->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true)
    ->ComputeStatistics("max", best_rate);

} // namespace
