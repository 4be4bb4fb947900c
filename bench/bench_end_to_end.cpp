// SPDX-License-Identifier: MIT
// End-to-end figures on virtual ports: the library against the code a host
// writes without it, measured in the same run. Prints "info:" lines with
// absolute numbers and "bench: NAME VALUE" lines with the figures.
//   bench_end_to_end [scenario...]   raw_rx raw_tx frame_rx latency idle scale
//                                    linerate backlog reconnect remote remote_tls
//                                    loop ports lines request fleet neighbours capture
//                                    fleet_tcp
// ZR_BENCH_QUICK=1 runs smaller sizes; ZR_BENCH_VERBOSE=1 shows every run.
#include "e2e.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>
#include <functional>

int main(int argc, char** argv)
{
    // Before QCoreApplication and before any thread: the namespace is per thread.
    if (!vport::enter_sandbox()) {
        std::fprintf(stderr, "virtual ports unavailable: %s\n", qPrintable(vport::unavailable_reason()));
        return 2;
    }
    QCoreApplication app(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "fleet_variant") == 0)
        return zr_bench::fleet_variant(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "fleet_tcp_variant") == 0)
        return zr_bench::fleet_tcp_variant(argc, argv);
    const zr_bench::sizes size = zr_bench::chosen_sizes();
    zr_singleton<zr_serial_manager>::instance();

    const std::pair<const char*, std::function<void(const zr_bench::sizes&)>> scenarios[] = {
        {"raw_rx", zr_bench::raw_rx},
        {"raw_tx", zr_bench::raw_tx},
        {"frame_rx", zr_bench::frame_rx},
        {"latency", zr_bench::frame_latency},
        {"idle", zr_bench::idle_wakeups},
        {"scale", zr_bench::scale_cpu},
        {"linerate", zr_bench::line_rate_cpu},
        {"backlog", zr_bench::frame_backlog},
        {"reconnect", zr_bench::reconnect_return},
        {"remote", zr_bench::remote_port},
        {"remote_tls", zr_bench::remote_tls_port},
        {"loop", zr_bench::loop_port},
        {"ports", zr_bench::scale_ports},
        {"lines", zr_bench::lines_rx},
        {"request", zr_bench::request_rtt},
        {"neighbours", zr_bench::neighbour_fairness},
        {"fleet", zr_bench::fleet},
        {"fleet_tcp", zr_bench::fleet_tcp_open},
        {"capture", zr_bench::capture_rx},
    };
    for (const auto& scenario : scenarios) {
        bool wanted = argc < 2;
        for (int i = 1; i < argc; ++i)
            wanted |= std::strcmp(argv[i], scenario.first) == 0;
        if (wanted)
            scenario.second(size);
    }
    zr_singleton<zr_serial_manager>::uninstance();
    return 0;
}
