// SPDX-License-Identifier: MIT
// Nothing of a channel that is gone reaches the host: once close() or a
// replacing open() has returned, the old channel's state report, data and
// callback are over, while the new channel's are untouched. Likewise a frame
// cut short by a device that went away leaves nothing behind in the frames
// that come after it returns, and the callback of a port that is gone is
// released.
#include "host_sinks.h"
#include "reliability_support.h"
#include "zr_port_fixture.h"
#include "zr_test_support.h"

#include <QCoreApplication>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

using namespace zr_reliability;

namespace {

const QString port = QStringLiteral("ttyUSB0");
constexpr int timeout_ms = 15000;

// Writes the pattern to a device until stopped, whether or not anyone reads.
class flooding_device
{
public:
    explicit flooding_device(vport::device& device)
        : m_thread([this, &device] {
            const QByteArray chunk = zr_test::pattern(64 * 1024, 5);
            while (!m_stop) {
                if (device.write(chunk, 50))
                    m_written += chunk.size();
            }
        })
    {
    }
    ~flooding_device()
    {
        m_stop = true;
        m_thread.join();
    }
    qint64 written() const { return m_written; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_written{0};
    std::thread m_thread;
};

QByteArray frame_with(bool sync_in_body, quint8 user_byte, quint16 seq)
{
    // The sync pattern as the first two data words, where a hunt that lost
    // its place finds it again and again.
    const quint16 with_sync[8] = {0xCA01, 0x0014, seq, 0, 0, 0, 0, 0};
    const quint16 plain[8] = {seq, 1, 2, 3, 4, 5, 6, 7};
    return frame_line(user_byte, sync_in_body ? with_sync : plain);
}

} // namespace

class test_stale_reports : public QObject
{
    Q_OBJECT
public:
    enum flood_plan { close_signal, close_callback, replace_by_callback, replace_callback_by_signal };
    enum release_plan { by_close, by_failed_open_then_close, by_failed_open_with_callback };
    Q_ENUM(flood_plan)
    Q_ENUM(release_plan)

private slots:
    void init() { VPORT_REQUIRE(); }
    void cleanup() { zr_singleton<zr_serial_manager>::uninstance(); }

    void no_report_after_close_before_loop();
    void churn_reports_only_current_channels();
    void no_data_after_close_data();
    void no_data_after_close();
    void frames_after_device_returns_data();
    void frames_after_device_returns();
    void callback_released_data();
    void callback_released();
};

// The channel's open report is still to come when close() returns.
void test_stale_reports::no_report_after_close_before_loop()
{
    auto dev = vport::plug(port);
    QVERIFY(dev);
    auto* manager = zr_singleton<zr_serial_manager>::instance();
    zr_test::state_log log(manager);
    tagSerialParam param = zr_test::make_param(port);
    for (int round = 0; round < 10; ++round) {
        log.clear();
        QCOMPARE(manager->open(param), 0);
        QCOMPARE(manager->close(port), 0);
        QTest::qWait(300);
        QVERIFY2(log.codes(port) == QList<int>{SerialClosed},
                 qPrintable(QStringLiteral("round %1, codes %2").arg(round).arg(codes_text(log.codes(port)))));
        // A later channel opens once the closed one let go of the port, so
        // by then a late report of the closed one would have come.
        QCOMPARE(manager->open(param), 0);
        QTRY_COMPARE_WITH_TIMEOUT(log.codes(port), (QList<int>{SerialClosed, SerialNoError}), timeout_ms);
        QTest::qWait(100);
        QCOMPARE(log.codes(port), (QList<int>{SerialClosed, SerialNoError}));
        QCOMPARE(manager->close(port), 0);
    }
}

// Opens and closes on many names with no event loop in between: only the
// channels still current when the loop runs report, once each, and work.
void test_stale_reports::churn_reports_only_current_channels()
{
    constexpr int names = 16;
    constexpr int steps = 200;
    std::vector<std::unique_ptr<vport::device>> devices;
    QStringList all;
    for (int i = 0; i < names; ++i) {
        all << QStringLiteral("ttyUSB%1").arg(i);
        devices.push_back(vport::plug(all.last()));
        QVERIFY(devices.back());
    }
    auto* manager = zr_singleton<zr_serial_manager>::instance();
    zr_test::state_log log(manager);
    data_log sink(manager);
    zr_test::warning_capture quiet; // "COM already existed." and "not existed." by the hundred

    random_bytes random(11);
    QSet<QString> open_now;
    int closes_of_open = 0;
    int opens = 0;
    for (int step = 0; step < steps; ++step) {
        const QString name = all[int(random.below(names))];
        if (random.below(10) < 6) {
            tagSerialParam param = zr_test::make_param(name);
            QCOMPARE(manager->open(param), 0);
            open_now.insert(name);
            ++opens;
        } else {
            const bool was_open = open_now.remove(name);
            QCOMPARE(manager->close(name), was_open ? 0 : -1);
            closes_of_open += was_open;
        }
    }
    QStringList expected_names = open_now.values();
    std::sort(expected_names.begin(), expected_names.end());
    QCOMPARE(manager->getcomNames(), expected_names);
    int closed = 0;
    for (const auto& entry : log.entries())
        closed += entry.second == SerialClosed;
    QCOMPARE(closed, closes_of_open);
    qInfo("%d opens, %d closes of open ports, %d names open at the end", opens, closes_of_open, int(open_now.size()));

    log.clear();
    QVERIFY2(wait_until([&] { return log.entries().size() >= open_now.size(); }, 60000),
             qPrintable(QStringLiteral("%1 reports for %2 open names").arg(log.entries().size()).arg(open_now.size())));
    QTest::qWait(1000); // room for reports that should not come
    int stale = 0;
    for (const QString& name : all) {
        const QList<int> codes = log.codes(name);
        const QList<int> expected = open_now.contains(name) ? QList<int>{SerialNoError} : QList<int>{};
        if (codes != expected) {
            ++stale;
            qInfo("%s: codes %s", qPrintable(name), qPrintable(codes_text(codes)));
        }
    }
    QVERIFY2(stale == 0, qPrintable(QStringLiteral("%1 of %2 names got reports other than their current "
                                                   "channel's (%3 reports for %4 current channels)")
                                        .arg(stale).arg(names).arg(log.entries().size()).arg(open_now.size())));
    for (int i = 0; i < names; ++i) {
        if (open_now.contains(all[i]))
            QVERIFY(devices[size_t(i)]->write(all[i].toLatin1()));
    }
    for (const QString& name : open_now)
        QTRY_VERIFY_WITH_TIMEOUT(sink.bytes(name).endsWith(name.toLatin1()), timeout_ms);
}

void test_stale_reports::no_data_after_close_data()
{
    QTest::addColumn<flood_plan>("plan");
    QTest::newRow("close, signal") << close_signal;
    QTest::newRow("close, callback") << close_callback;
    QTest::newRow("signal replaced by an open with a callback") << replace_by_callback;
    QTest::newRow("callback replaced by an open without one") << replace_callback_by_signal;
}

// A flooded raw port has a backlog queued for the host when it is closed or
// replaced: none of it may reach the host afterwards.
void test_stale_reports::no_data_after_close()
{
    QFETCH(flood_plan, plan);
    auto dev = vport::plug(port);
    QVERIFY(dev);
    auto* manager = zr_singleton<zr_serial_manager>::instance();
    zr_test::state_log log(manager);
    zr_test::warning_capture quiet;
    QObject context;

    const bool old_by_callback = plan == close_callback || plan == replace_callback_by_signal;
    bool gone = false; // close() or the replacing open() has returned
    qint64 before = 0, old_after = 0, new_after = 0;
    qint64 old_calls_after = 0;
    connect(manager, QOverload<const QString&, QSharedPointer<QByteArray>>::of(&zr_serial_manager::signal_data_recv),
            &context, [&](const QString& sn, QSharedPointer<QByteArray> block) {
                if (sn != port)
                    return;
                if (!gone)
                    before += block->size();
                else if (plan == replace_callback_by_signal)
                    new_after += block->size();
                else
                    old_after += block->size();
            }, Qt::DirectConnection);
    const zr_serial_manager::data_callback old_callback = [&](const QString&, QSharedPointer<QByteArray> block) {
        if (!gone) {
            before += block->size();
        } else {
            old_after += block->size();
            ++old_calls_after;
        }
    };
    tagSerialParam param = zr_test::make_param(port);
    QCOMPARE(zr_test::open_failure(manager, param, old_by_callback ? &old_callback : nullptr, timeout_ms), QString());
    QCOMPARE(log.codes(port), QList<int>{SerialNoError});

    flooding_device flood(*dev);
    const qint64 backlog = (sanitized ? 2 : 8) << 20;
    QTRY_VERIFY_WITH_TIMEOUT(before >= backlog, 60000);
    log.clear();
    switch (plan) {
    case close_signal:
    case close_callback:
        QCOMPARE(manager->close(port), 0);
        break;
    case replace_by_callback:
        QCOMPARE(manager->open(param, [&](const QString&, QSharedPointer<QByteArray> block) {
            new_after += block->size();
        }), 0);
        break;
    case replace_callback_by_signal:
        QCOMPARE(manager->open(param), 0);
        break;
    }
    gone = true;
    QTest::qWait(2000);
    qInfo("%lld bytes before, %lld of the old channel after, %lld of the new channel; device wrote %lld",
          before, old_after, new_after, flood.written());
    QVERIFY2(old_after == 0 && old_calls_after == 0,
             qPrintable(QStringLiteral("%1 bytes (%2 callback calls) of the old channel after it was gone")
                            .arg(old_after).arg(old_calls_after)));
    if (plan == close_signal || plan == close_callback) {
        QCOMPARE(log.codes(port), QList<int>{SerialClosed});
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(log.codes(port), QList<int>{SerialNoError}, timeout_ms);
    QTRY_VERIFY_WITH_TIMEOUT(new_after > 0, timeout_ms);
}

void test_stale_reports::frames_after_device_returns_data()
{
    QTest::addColumn<int>("cut_at");
    QTest::addColumn<bool>("sync_in_body");
    for (bool sync_in_body : {false, true}) {
        for (int cut_at : {4, 10, 23}) {
            const QByteArray row = QByteArray(sync_in_body ? "sync in body" : "plain body") + ", cut after "
                                   + QByteArray::number(cut_at);
            QTest::newRow(row.constData()) << cut_at << sync_in_body;
        }
    }
}

// The device dies after part of a frame and returns under the same name:
// the frames it sends then all arrive, and nothing else.
void test_stale_reports::frames_after_device_returns()
{
    QFETCH(int, cut_at);
    QFETCH(bool, sync_in_body);
    auto dev = vport::plug(port);
    QVERIFY(dev);
    auto* manager = zr_singleton<zr_serial_manager>::instance();
    zr_test::state_log log(manager);
    data_log sink(manager);
    zr_test::warning_capture quiet; // failed reconnect attempts

    manager->set_auto_reconnect(port, true);
    tagSerialParam param = zr_test::make_param(port, 0);
    QCOMPARE(zr_test::open_failure(manager, param, nullptr, timeout_ms), QString());
    QCOMPARE(log.codes(port), QList<int>{SerialNoError});
    const QByteArray first = frame_with(sync_in_body, 0x01, 1);
    QVERIFY(dev->write(first));
    QTRY_COMPARE_WITH_TIMEOUT(lines_of(sink.frames(port)), QList<QByteArray>{first}, timeout_ms);

    QVERIFY(dev->write(frame_with(sync_in_body, 0x02, 2).left(cut_at)));
    QTest::qWait(200);
    dev->unplug();
    QTest::qWait(700); // the channel sees the line hang up
    dev = vport::plug(port);
    QVERIFY(dev);

    // Probes go host to device, so the receive side sees only the device's frames.
    QByteArray probes;
    const auto link_back = [&] {
        manager->on_data_send(port, frame_record(0xEE, 0xEEEE));
        probes += dev->read(0);
        return probes.contains(frame_bytes(0xEE, 0xEEEE));
    };
    QTRY_VERIFY_WITH_TIMEOUT(link_back(), 20000);

    QList<QByteArray> sent;
    for (int i = 0; i < 10; ++i)
        sent << frame_with(sync_in_body, quint8(0x10 + i), quint16(100 + i));
    QVERIFY(dev->write(sent.join()));
    const auto after_return = [&] { return lines_of(sink.frames(port)).mid(1); };
    const auto arrived = [&] {
        int n = 0;
        for (const QByteArray& line : after_return())
            n += sent.contains(line);
        return n;
    };
    wait_until([&] { return arrived() == sent.size(); }, timeout_ms);
    QTest::qWait(300);
    const QList<QByteArray> got = after_return();
    const int ghosts = got.size() - arrived();
    QVERIFY2(got == sent, qPrintable(QStringLiteral("%1 of %2 frames arrived, %3 frames the device never sent")
                                         .arg(arrived()).arg(sent.size()).arg(ghosts)));
}

void test_stale_reports::callback_released_data()
{
    QTest::addColumn<release_plan>("plan");
    QTest::newRow("close") << by_close;
    QTest::newRow("unplugged, open then close") << by_failed_open_then_close;
    QTest::newRow("unplugged, open with a callback") << by_failed_open_with_callback;
}

// The manager lets go of a callback as soon as its port is gone.
void test_stale_reports::callback_released()
{
    QFETCH(release_plan, plan);
    auto dev = vport::plug(port);
    QVERIFY(dev);
    auto* manager = zr_singleton<zr_serial_manager>::instance();
    zr_test::state_log log(manager);
    zr_test::warning_capture quiet;

    const auto sentinel = std::make_shared<int>(0);
    tagSerialParam param = zr_test::make_param(port);
    QCOMPARE(manager->open(param, [sentinel](const QString&, QSharedPointer<QByteArray>) {}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(log.codes(port), QList<int>{SerialNoError}, timeout_ms);
    QVERIFY(sentinel.use_count() > 1);

    switch (plan) {
    case by_close:
        QCOMPARE(manager->close(port), 0);
        break;
    case by_failed_open_then_close:
        dev->unplug();
        QCOMPARE(manager->open(param), -1);
        QCOMPARE(log.codes(port).last(), int(SerialNotFound));
        QCOMPARE(manager->close(port), -1);
        break;
    case by_failed_open_with_callback:
        dev->unplug();
        QCOMPARE(manager->open(param, [](const QString&, QSharedPointer<QByteArray>) {}), -1);
        QCOMPARE(log.codes(port).last(), int(SerialNotFound));
        break;
    }
    QCOMPARE(manager->getcomNames(), QStringList());
    QVERIFY2(wait_until([&] { return sentinel.use_count() == 1; }, 5000),
             qPrintable(QStringLiteral("the callback is still held (%1 references)").arg(sentinel.use_count())));
}

VPORT_TEST_MAIN(test_stale_reports)
#include "test_stale_reports.moc"
