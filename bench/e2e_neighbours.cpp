// SPDX-License-Identifier: MIT
// Fairness on a shared channel thread: 15 loop:// ports pinged every
// 10 ms, their p99 echo measured alone and then beside a 16th port on the
// same thread flooded with 1-byte messages (lines framing). The figure is
// the ratio of the two p99s, over alternating pairs of runs; a ping still
// unanswered at the end counts as the whole run's length.
#include "e2e.h"
#include "paired_runs.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <map>

namespace zr_bench {

namespace {

constexpr int neighbour_count = 15;
constexpr int ping_interval_ms = 10;
constexpr int flood_block = 16 * 1024;
constexpr int flood_in_flight = 4; // blocks sent ahead of what came back

using byte_block = QSharedPointer<QByteArray>;
const auto raw_recv = QOverload<const QString&, byte_block>::of(&zr_serial_manager::signal_data_recv);

QString neighbour(int i)
{
    return QStringLiteral("loop://neighbour%1").arg(i);
}
const QString flood_port = QStringLiteral("loop://flooded");

double p99(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(double(v.size()) * 0.99))];
}

// Echo microseconds of every ping sent during run_ms.
std::vector<double> ping_neighbours(zr_serial_manager* manager, int run_ms, bool flood, qint64* flood_messages)
{
    QElapsedTimer clock;
    clock.start();
    std::map<QString, qint64> sent_at; // the ping waiting for its echo, per port
    std::vector<double> echoes;
    qint64 flood_sent = 0, flood_got = 0;
    QByteArray lines;
    for (int i = 0; i < flood_block / 2; ++i)
        lines += "x\n";
    const byte_block flood_lines = byte_block::create(lines);
    const auto feed = [&] {
        while (flood && flood_sent - flood_got < qint64(flood_in_flight) * flood_block) {
            manager->on_data_send(flood_port, flood_lines);
            flood_sent += flood_block;
        }
    };
    const auto connection = QObject::connect(manager, raw_recv, [&](const QString& sn, byte_block block) {
        if (sn == flood_port) {
            flood_got += block->size() + 1; // the delimiter
            ++*flood_messages;
            feed();
            return;
        }
        const auto waiting = sent_at.find(sn);
        if (waiting == sent_at.end() || waiting->second < 0)
            return;
        echoes.push_back(double(clock.nsecsElapsed() / 1000 - waiting->second));
        waiting->second = -1;
    });
    QTimer pings;
    pings.setTimerType(Qt::PreciseTimer);
    QObject::connect(&pings, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed() / 1000;
        for (int i = 0; i < neighbour_count; ++i) {
            auto& at = sent_at[neighbour(i)];
            if (at >= 0) // unanswered since the last tick
                continue;
            at = now;
            manager->on_data_send(neighbour(i), byte_block::create(QByteArray("ping")));
        }
    });
    for (int i = 0; i < neighbour_count; ++i)
        sent_at[neighbour(i)] = -1;
    feed();
    pings.start(ping_interval_ms);
    run_events_for(run_ms);
    pings.stop();
    const qint64 end = clock.nsecsElapsed() / 1000;
    for (const auto& waiting : sent_at) {
        if (waiting.second >= 0)
            echoes.push_back(double(end)); // never answered
    }
    QObject::disconnect(connection);
    return echoes;
}

} // namespace

void neighbour_fairness(const sizes&)
{
    const int run_ms = qEnvironmentVariableIsSet("ZR_BENCH_QUICK") ? 1000 : 2000;
    zr_serial_manager* manager = fresh_manager();
    zr_framing lines;
    lines.kind = zr_framing_kind::lines;
    manager->set_framing(flood_port, lines);
    QStringList names;
    for (int i = 0; i < neighbour_count; ++i)
        names << neighbour(i);
    names << flood_port; // the 16th: the same thread as the neighbours
    if (!open_library_ports(manager, names, 1)) {
        failed("neighbour_p99_ratio", "the loop ports did not open");
        fresh_manager();
        return;
    }
    run_events_for(100);
    qint64 messages = 0;
    const paired_ratios runs = run_pairs(
        paired_count(),
        [&] {
            const double us = p99(ping_neighbours(manager, run_ms, true, &messages));
            run_events_for(500); // the flood's tail
            return us;
        },
        [&] { return p99(ping_neighbours(manager, run_ms, false, &messages)); }, "neighbour_p99");
    fresh_manager();
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    info("neighbour_p99_alone_us", median(runs.baseline), "us");
    info("neighbour_p99_flooded_us", median(runs.library), "us");
    info("flood_messages_per_s", double(messages) * 1000.0 / (run_ms * std::max<std::size_t>(1, runs.library.size())), "1/s");
    paired_figure("neighbour_p99_ratio", runs);
}

} // namespace zr_bench
