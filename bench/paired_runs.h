// SPDX-License-Identifier: MIT
// A ratio whose baseline swings from run to run (the rest of the machine,
// the scheduler's placement) is taken over several pairs of runs, the
// library's and the baseline's next to each other, and printed as the
// median of the pairs' ratios with the lowest and highest beside it:
//   bench: NAME MEDIAN min MIN max MAX pairs N
// scripts/run-bench reads the third field as the figure.
#ifndef PAIRED_RUNS_H
#define PAIRED_RUNS_H

#include <functional>
#include <vector>

namespace zr_bench {

// Pairs a swinging figure takes: 5, or 2 with ZR_BENCH_QUICK.
int paired_count();

// One side's run: a positive value (a rate, a time, a cost), or 0 or less
// when the run failed.
using paired_run = std::function<double()>;

struct paired_ratios
{
    std::vector<double> ratios; // library / baseline, one per pair
    std::vector<double> library, baseline; // each side's values, in run order
    bool ok = false;
};

// Runs pairs pairs; who goes first alternates (library, baseline, baseline,
// library, ...) so that neither side always meets a warm or a cold
// machine. Stops at the first failed run (ok stays false).
paired_ratios run_pairs(int pairs, const paired_run& library, const paired_run& baseline,
                        const char* name = nullptr);

// "bench: NAME MEDIAN min MIN max MAX pairs N"; failed() when !ok or empty.
void paired_figure(const char* name, const paired_ratios& runs);
// The same for ratios gathered by a caller's own loop.
void paired_figure(const char* name, const std::vector<double>& ratios);

} // namespace zr_bench

#endif // PAIRED_RUNS_H
