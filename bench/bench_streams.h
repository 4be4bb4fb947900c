// SPDX-License-Identifier: MIT
// Byte streams the benchmarks feed: clean frames with a sequence number and
// random noise that holds no valid frame.
#ifndef BENCH_STREAMS_H
#define BENCH_STREAMS_H

#include "zr_serial_manager.h"
#include "zr_test_support.h"

#include <QByteArray>

namespace zr_bench {

// count encoded frames back to back; frame i carries first_seq + i in
// data[0] (low word) and data[1] (high word).
QByteArray frame_stream(int count, quint32 first_seq = 0);

// The sequence number that frame_stream put into a decoded record.
inline quint32 frame_seq(const ZrSerialFrame& frame)
{
    return quint32(frame.data[0]) | (quint32(frame.data[1]) << 16);
}

// size pseudo-random bytes in which the scanner finds no valid frame.
QByteArray noise_stream(qsizetype size, quint32 seed = 7);

// size pseudo-random bytes, for raw transfers that must arrive unchanged:
// the tests' own pattern, the same bytes for the same seed.
using zr_test::pattern;

} // namespace zr_bench

#endif // BENCH_STREAMS_H
