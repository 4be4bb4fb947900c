// SPDX-License-Identifier: MIT
#include "paired_runs.h"

#include "e2e.h"

#include <algorithm>
#include <cstdio>

namespace zr_bench {

// Runs two callables side by side in pairs and prints the median, lowest and highest of their
// ratios; a failed run leaves ok false, which turns the figure into a failure report.
int paired_count()
{
    return qEnvironmentVariableIsSet("ZR_BENCH_QUICK") ? 2 : 5;
}

paired_ratios run_pairs(int pairs, const paired_run& library, const paired_run& baseline, const char* name)
{
    paired_ratios out;
    for (int k = 0; k < pairs; ++k) {
        const bool library_first = k % 2 == 0;
        double lib = 0, base = 0;
        for (int turn = 0; turn < 2; ++turn) {
            // For k = 1 library_first is false, so turn 0 runs the baseline and turn 1 the
            // library.
            const bool library_turn = (turn == 0) == library_first;
            const double value = library_turn ? library() : baseline();
            if (verbose())
                std::fprintf(stderr, "%s pair %d %s: %.4g\n", name ? name : "paired", k,
                             library_turn ? "library" : "baseline", value);
            // Negated so that NaN also counts as failure; earlier pairs stay in out, and base is
            // above zero when dividing.
            if (!(value > 0))
                return out;
            (library_turn ? lib : base) = value;
        }
        out.library.push_back(lib);
        out.baseline.push_back(base);
        out.ratios.push_back(lib / base);
    }
    out.ok = true;
    return out;
}

void paired_figure(const char* name, const paired_ratios& runs)
{
    if (!runs.ok)
        return failed(name, "a run failed, lost data or timed out");
    paired_figure(name, runs.ratios);
}

void paired_figure(const char* name, const std::vector<double>& ratios)
{
    // Zero pairs leave ok true with no ratios; without this check the end iterators below would be
    // dereferenced.
    if (ratios.empty())
        return failed(name, "no pair was measured");
    const auto range = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("bench: %s %.3f min %.3f max %.3f pairs %d\n", name, median(ratios), *range.first,
                *range.second, int(ratios.size()));
    std::fflush(stdout);
}

} // namespace zr_bench
