// SPDX-License-Identifier: MIT
// Parse rates alone, without ports: the codec's scanner, and the analyser
// in turns, with its per-frame record and its sink, on clean
// frames and on noise; the scanner also on nothing but false sync
// patterns; the message framers (registered in bench_framers.cpp). Prints
// "bench: NAME VALUE" lines after the table.
#include "bench_streams.h"
#include "zr_analysis.h"
#include "zr_frame_codec.h"

#include <benchmark/benchmark.h>

#include <QList>
#include <QSharedPointer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace {

// What one read of a pseudo-terminal typically hands over.
constexpr int block_size = 4096;
constexpr int stream_bytes = 1 << 20;
constexpr int clean_frames = stream_bytes / zr_frame::frame_size;

const QByteArray& clean_bytes()
{
    static const QByteArray bytes = zr_bench::frame_stream(clean_frames);
    return bytes;
}

// Noise, then enough zeros to end any body the noise began, then one frame
// that tells the caller the analyser has got through the noise.
const QByteArray& noise_bytes()
{
    static const QByteArray bytes = zr_bench::noise_stream(stream_bytes)
                                    + QByteArray(zr_frame::frame_size, '\0')
                                    + zr_bench::frame_stream(1);
    return bytes;
}

// Sync patterns back to back: every one begins a body that fails its
// checksum and is searched again, the scanner's worst case. Then 0x55s,
// which begin no frame and make none valid, and one frame.
const QByteArray& false_sync_bytes()
{
    static const QByteArray bytes = [] {
        QByteArray out;
        out.reserve(stream_bytes + 2 * zr_frame::frame_size);
        while (out.size() < stream_bytes)
            out.append(reinterpret_cast<const char*>(zr_frame::sync_pattern), zr_frame::sync_size);
        return out + QByteArray(zr_frame::frame_size, '\x55') + zr_bench::frame_stream(1);
    }();
    return bytes;
}

// 64 MiB handed over at once: a backlog that a quadratic parser would take
// minutes over.
constexpr int backlog_bytes = 64 << 20;
constexpr int backlog_frames = backlog_bytes / zr_frame::frame_size;

const QByteArray& clean_backlog()
{
    static const QByteArray bytes = zr_bench::frame_stream(backlog_frames);
    return bytes;
}

const QByteArray& noise_backlog()
{
    static const QByteArray bytes = zr_bench::noise_stream(backlog_bytes)
                                    + QByteArray(zr_frame::frame_size, '\0')
                                    + zr_bench::frame_stream(1);
    return bytes;
}

QList<QSharedPointer<QByteArray>> as_blocks(const QByteArray& bytes, int size)
{
    QList<QSharedPointer<QByteArray>> blocks;
    for (int at = 0; at < bytes.size(); at += size)
        blocks << QSharedPointer<QByteArray>::create(bytes.mid(at, size));
    return blocks;
}

void scan(benchmark::State& state, const QByteArray& bytes, long expected)
{
    long frames = 0;
    for (auto _ : state) {
        zr_frame::scanner scanner;
        for (int at = 0; at < bytes.size(); at += block_size)
            scanner.feed(bytes.constData() + at, qMin(block_size, bytes.size() - at),
                         [&](const ZrSerialFrame&) { ++frames; });
        benchmark::DoNotOptimize(frames);
    }
    if (frames != expected * long(state.iterations()))
        state.SkipWithError("the scanner found the wrong number of frames");
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes.size());
}

void BM_scanner_clean(benchmark::State& state) { scan(state, clean_bytes(), clean_frames); }
void BM_scanner_noise(benchmark::State& state) { scan(state, noise_bytes(), 1); }
void BM_scanner_false_sync(benchmark::State& state) { scan(state, false_sync_bytes(), 1); }

// Feeds the blocks as the channel would, on this thread, until the
// expected frames have reached the sink, as they do in a channel.
void analyse(benchmark::State& state, const QByteArray& bytes, long expected, int size = block_size)
{
    const QList<QSharedPointer<QByteArray>> blocks = as_blocks(bytes, size);
    const QString sn = QStringLiteral("ttyUSB0");
    zr_analysis analysis;
    // Only this thread writes the count, in the sink.
    std::mutex mutex;
    std::condition_variable done;
    std::atomic<long> frames{0};
    std::atomic<long> target{0};
    // As a channel wires it: every frame of a pass reaches the sink at once.
    analysis.set_frame_sink([&](const QString&, const std::vector<ZrSerialFrame>& pass, qint64,
                                const zr_frame::scanner::counts&) {
        const long now = frames.load(std::memory_order_relaxed) + long(pass.size());
        frames.store(now, std::memory_order_relaxed);
        if (now >= target.load(std::memory_order_relaxed)) {
            std::lock_guard<std::mutex> lock(mutex);
            done.notify_one();
        }
    });
    for (auto _ : state) {
        target += expected;
        for (const auto& block : blocks)
            analysis.on_serial_data_recv(sn, block);
        analysis.scan_waiting(); // the later turns of large blocks, with no event loop here
        std::unique_lock<std::mutex> lock(mutex);
        if (!done.wait_for(lock, std::chrono::seconds(30), [&] { return frames >= target; })) {
            state.SkipWithError("the analyser did not deliver every frame");
            break;
        }
    }
    if (frames != target)
        state.SkipWithError("the analyser delivered the wrong frames");
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes.size());
}

void BM_analysis_clean(benchmark::State& state) { analyse(state, clean_bytes(), clean_frames); }
void BM_analysis_noise(benchmark::State& state) { analyse(state, noise_bytes(), 1); }
void BM_analysis_backlog_clean(benchmark::State& state)
{
    analyse(state, clean_backlog(), backlog_frames, backlog_bytes);
}
void BM_analysis_backlog_noise(benchmark::State& state)
{
    analyse(state, noise_backlog(), 1, noise_backlog().size());
}

// Machines are shared and other load only ever slows a run down: several
// short repetitions, and the best rate counts (the "max" row's
// bytes_per_second; its time columns are the slowest repetition's).
constexpr int repetitions = 5;
double best(const std::vector<double>& values)
{
    return *std::max_element(values.begin(), values.end());
}
BENCHMARK(BM_scanner_clean)->MinTime(0.2)->Repetitions(repetitions)->ReportAggregatesOnly(true)
    ->ComputeStatistics("max", best);
BENCHMARK(BM_scanner_noise)->MinTime(0.2)->Repetitions(repetitions)->ReportAggregatesOnly(true)
    ->ComputeStatistics("max", best);
BENCHMARK(BM_scanner_false_sync)->MinTime(0.2)->Repetitions(repetitions)->ReportAggregatesOnly(true)
    ->ComputeStatistics("max", best);
BENCHMARK(BM_analysis_clean)->MinTime(0.3)->UseRealTime()->Repetitions(repetitions)->ReportAggregatesOnly(true)
    ->ComputeStatistics("max", best);
BENCHMARK(BM_analysis_noise)->MinTime(0.3)->UseRealTime()->Repetitions(repetitions)->ReportAggregatesOnly(true)
    ->ComputeStatistics("max", best);
BENCHMARK(BM_analysis_backlog_clean)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_analysis_backlog_noise)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// The console table as usual, plus the rate of each run kept for the
// machine-readable lines.
class rate_reporter : public benchmark::ConsoleReporter
{
public:
    // No colours: scripts read these lines.
    rate_reporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto it = run.counters.find("bytes_per_second");
            if (run.error_occurred || it == run.counters.end())
                continue;
            // Keyed by the function's name alone, e.g. "BM_analysis_clean".
            const std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate ? run.aggregate_name == "max" : !rates.count(name))
                rates[name] = it->second.value / 1e6;
        }
    }
    std::map<std::string, double> rates;
};

void print_figure(const char* name, const rate_reporter& reporter, const char* run)
{
    const auto it = reporter.rates.find(run);
    if (it == reporter.rates.end())
        std::printf("bench: %s failed\n", name);
    else
        std::printf("bench: %s %.1f\n", name, it->second);
}

void print_info(const char* name, const rate_reporter& reporter, const char* run)
{
    const auto it = reporter.rates.find(run);
    if (it != reporter.rates.end())
        std::printf("info: %s %.1f MB/s\n", name, it->second);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    rate_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::fflush(stdout);
    // The analyser is what a frame port runs; the scanner alone is its core.
    print_figure("parse_clean_mbps", reporter, "BM_analysis_clean");
    print_figure("parse_noise_mbps", reporter, "BM_analysis_noise");
    // The message framers (bench_framers.cpp).
    print_figure("parse_lines_mbps", reporter, "BM_framer_lines");
    print_figure("parse_slip_mbps", reporter, "BM_framer_slip");
    print_figure("parse_cobs_mbps", reporter, "BM_framer_cobs");
    print_info("parse_length_prefixed", reporter, "BM_framer_length");
    print_info("parse_scanner_clean", reporter, "BM_scanner_clean");
    print_info("parse_scanner_noise", reporter, "BM_scanner_noise");
    print_info("parse_scanner_false_sync", reporter, "BM_scanner_false_sync");
    print_info("parse_backlog_clean_64mib", reporter, "BM_analysis_backlog_clean");
    print_info("parse_backlog_noise_64mib", reporter, "BM_analysis_backlog_noise");
    return 0;
}
