// SPDX-License-Identifier: MIT
// Calls from a thread other than the manager's: each is refused with one
// warning and its failure value, and leaves the manager as it was, except
// on_data_send, which hands its payload over from any thread.
#include "host_sinks.h"
#include "reliability_support.h"
#include "zr_port_fixture.h"
#include "zr_test_support.h"

#include <QCoreApplication>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace zr_reliability;

namespace {

// The tests plug in virtual devices, open port_a on the main thread and wait for its single
// SerialNoError before calling the manager through run_on_worker. The warning capture starts only
// after that setup, so the counts cover just the worker's calls. Results are then judged on the
// main thread: the return value, the warnings, and in the refusal tests also the registered names
// and logged state codes. cleanup() releases the singleton after each row, so the next row starts
// with a manager of its own.
const QString port_a = QStringLiteral("ttyUSB0"); // open on the manager's thread
const QString port_b = QStringLiteral("ttyUSB1"); // what a worker tries to open
constexpr int timeout_ms = 15000;
// Matched as a substring of each captured warning, so rewording the manager's message breaks the
// refusal tests.
const QString refusal = QStringLiteral("manager's thread");

// Runs f on a thread of its own while this thread runs its event loop.
template <typename F>
void run_on_worker(F f)
{
    // Atomic because the worker sets it while this thread polls it. Both lambdas capture locals by
    // reference, which holds because the worker is joined before the function returns.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        f();
        done = true;
    });
    // Joining straight away would block this thread, and a call that waits for the manager's
    // thread could then never finish. A timeout ends the process, since the stuck worker still
    // refers to this stack frame and a joinable std::thread cannot be destroyed.
    if (!wait_until([&] { return done.load(); }, 60000))
        qFatal("a call from a worker thread did not return within 60 s");
    // The join also makes the worker's plain writes visible, so callers can read an ordinary bool
    // it has set.
    worker.join();
}

// The failure value of stats() is a record with nothing set. The fields are listed by hand, so one
// added to zr_port_stats goes unchecked until it is added here.
bool all_zero(const zr_port_stats& s)
{
    return !s.open && s.bytes_received == 0 && s.bytes_sent == 0 && s.bytes_queued == 0 && s.frames_received == 0
           && s.frames_bad_checksum == 0 && s.bytes_skipped == 0 && s.sends_dropped == 0 && s.losses == 0
           && s.reopens == 0 && s.last_receive_ms == 0 && s.last_error.isEmpty();
}

} // namespace

class test_foreign_thread : public QObject
{
    Q_OBJECT
public:
    // The enumerator names are data: call_refused_data() derives the row name and the expected
    // warning tag from them, so each must be call_ followed by the method's name.
    // call_open_callback is the exception handled there.
    enum call_kind { call_getcomNames, call_set_auto_reconnect, call_stats, call_set_flow_control, call_set_dtr,
                     call_set_rts, call_send_break, call_set_send_limit, call_set_receive_limit, call_close,
                     call_open, call_open_callback, call_uninstance };
    Q_ENUM(call_kind)

private slots:
    void init() { VPORT_REQUIRE(); }
    void cleanup() { zr_singleton<zr_serial_manager>::uninstance(); }

    void send_from_worker_data();
    void send_from_worker();
    void concurrent_open_close_refused();
    void call_refused_data();
    void call_refused();
};

void test_foreign_thread::send_from_worker_data()
{
    QTest::addColumn<int>("raw_mode");
    QTest::newRow("raw block") << 1;
    QTest::newRow("frame record") << 0;
}

void test_foreign_thread::send_from_worker()
{
    QFETCH(int, raw_mode);
    auto dev = vport::plug(port_a);
    QVERIFY(dev);
    auto* manager = zr_singleton<zr_serial_manager>::instance();
    zr_test::state_log log(manager);
    tagSerialParam param = zr_test::make_param(port_a, raw_mode);
    QCOMPARE(zr_test::open_failure(manager, param, nullptr, timeout_ms), QString());
    QCOMPARE(log.codes(port_a), QList<int>{SerialNoError});
    zr_test::warning_capture warnings;

    // The frame row hands over a record but expects the device to read the wire bytes built from
    // the same two values.
    const QByteArray expected = raw_mode ? zr_test::pattern(1000, 3) : frame_bytes(0x42, 0x4242);
    bool handed_over = false;
    run_on_worker([&] {
        if (raw_mode)
            handed_over = manager->on_data_send(port_a, QSharedPointer<QByteArray>::create(expected));
        else
            handed_over = manager->on_data_send(port_a, frame_record(0x42, 0x4242));
    });
    // True only says that the payload was accepted; the read that follows shows that it reached
    // the device unchanged.
    QVERIFY(handed_over);
    QCOMPARE(read_while_looping(*dev, expected.size(), timeout_ms), expected);
    QCOMPARE(warnings.texts(), QStringList());
}

// Several workers open and close at once; every call is refused.
void test_foreign_thread::concurrent_open_close_refused()
{
    auto dev_a = vport::plug(port_a);
    auto dev_b = vport::plug(port_b);
    QVERIFY(dev_a && dev_b);
    auto* manager = zr_singleton<zr_serial_manager>::instance();
    zr_test::state_log log(manager);
    tagSerialParam param = zr_test::make_param(port_a);
    QCOMPARE(zr_test::open_failure(manager, param, nullptr, timeout_ms), QString());
    QCOMPARE(log.codes(port_a), QList<int>{SerialNoError});
    zr_test::warning_capture warnings;

    constexpr int workers = 4;
    constexpr int rounds = 50;
    std::atomic<int> accepted{0};
    // The threads are started and joined from a worker, so the main thread's event loop keeps
    // running throughout.
    run_on_worker([&] {
        std::vector<std::thread> threads;
        for (int w = 0; w < workers; ++w) {
            // w is copied because the loop goes on changing it; the rest can be captured by
            // reference because the threads are joined below.
            threads.emplace_back([&, w] {
                for (int i = 0; i < rounds; ++i) {
                    // Workers 1 and 3 use port_a, which a wrongly accepted close() would shut;
                    // workers 0 and 2 use port_b, which a wrongly accepted open() would register.
                    tagSerialParam mine = zr_test::make_param(w % 2 ? port_a : port_b);
                    accepted += manager->open(mine) != -1;
                    accepted += manager->close(mine.com_name) != -1;
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
    });
    // Gives a state report queued by one of the calls time to arrive before the logs are compared.
    QTest::qWait(300);
    QCOMPARE(accepted.load(), 0);
    const QStringList texts = warnings.texts();
    // One warning per call: 4 workers x 50 rounds x 2 calls = 400.
    QCOMPARE(int(texts.size()), workers * rounds * 2);
    for (const QString& text : texts)
        QVERIFY2(text.contains(refusal), qPrintable(text));
    QCOMPARE(manager->getcomNames(), QStringList{port_a});
    QCOMPARE(log.codes(port_a), QList<int>{SerialNoError});
    QCOMPARE(log.codes(port_b), QList<int>());
}

void test_foreign_thread::call_refused_data()
{
    QTest::addColumn<call_kind>("call");
    QTest::addColumn<QString>("tag");
    const QMetaEnum calls = QMetaEnum::fromType<call_kind>();
    // A new enumerator gets its row from this loop, but also needs a case in call_refused();
    // without one, failed stays false and the row fails.
    for (int c = 0; c < calls.keyCount(); ++c) {
        const call_kind call = call_kind(calls.value(c));
        QString name = QString::fromLatin1(calls.key(c)).mid(5); // behind "call_"
        // Both overloads are called open in the warning, while the row keeps the name
        // open_callback. As an example of the plain rule, call_set_dtr expects
        // zr_serial_manager::set_dtr.
        if (call == call_open_callback)
            name = QStringLiteral("open");
        QTest::newRow(calls.key(c) + 5) << call << QStringLiteral("zr_serial_manager::") + name;
    }
}

// With a port open, each call from a worker fails and changes nothing.
void test_foreign_thread::call_refused()
{
    QFETCH(call_kind, call);
    QFETCH(QString, tag);
    auto dev_a = vport::plug(port_a);
    auto dev_b = vport::plug(port_b);
    QVERIFY(dev_a && dev_b);
    auto* manager = zr_singleton<zr_serial_manager>::instance();
    zr_test::state_log log(manager);
    tagSerialParam param = zr_test::make_param(port_a);
    QCOMPARE(zr_test::open_failure(manager, param, nullptr, timeout_ms), QString());
    QCOMPARE(log.codes(port_a), QList<int>{SerialNoError});
    zr_test::warning_capture warnings;

    bool failed = false; // the call returned its failure value
    run_on_worker([&] {
        tagSerialParam other = zr_test::make_param(port_b);
        switch (call) {
        // port_a is registered at this point, so an empty list can only be the refusal, not the
        // true answer.
        case call_getcomNames: failed = manager->getcomNames().isEmpty(); break;
        // No result is looked at here or for uninstance(), so failed is simply set and the warning
        // checks below decide the row.
        case call_set_auto_reconnect: manager->set_auto_reconnect(port_a, true); failed = true; break;
        case call_stats: failed = all_zero(manager->stats(port_a)); break;
        case call_set_flow_control: failed = !manager->set_flow_control(port_a, 1); break;
        case call_set_dtr: failed = !manager->set_dtr(port_a, true); break;
        case call_set_rts: failed = !manager->set_rts(port_a, true); break;
        case call_send_break: failed = !manager->send_break(port_a, 10); break;
        case call_set_send_limit: failed = !manager->set_send_limit(port_a, 1024); break;
        case call_set_receive_limit: failed = !manager->set_receive_limit(port_a, 1024); break;
        case call_close: failed = manager->close(port_a) == -1; break;
        case call_open: failed = manager->open(other) == -1; break;
        case call_open_callback:
            failed = manager->open(other, [](const QString&, QSharedPointer<QByteArray>) {}) == -1;
            break;
        case call_uninstance: zr_singleton<zr_serial_manager>::uninstance(); failed = true; break;
        }
    });
    QVERIFY2(failed, "the call did not return its failure value");

    const QStringList texts = warnings.texts();
    QVERIFY2(texts.size() == 1, qPrintable(QStringLiteral("%1 warnings: %2").arg(texts.size()).arg(texts.join(" | "))));
    QVERIFY2(texts[0].contains(refusal), qPrintable(texts[0]));
    // uninstance() belongs to the singleton: either class name identifies it.
    const bool tagged = texts[0].contains(tag)
                        || (call == call_uninstance && texts[0].contains(QStringLiteral("zr_singleton<zr_serial_manager>::uninstance")));
    QVERIFY2(tagged, qPrintable(QStringLiteral("no \"%1\" in: %2").arg(tag, texts[0])));

    // A manager released under its feet would be a new, empty one here.
    QCOMPARE(zr_singleton<zr_serial_manager>::instance(), manager);
    // Asked from the manager's own thread, this gives the real list: port_a was not closed and
    // port_b was not added.
    QCOMPARE(manager->getcomNames(), QStringList{port_a});
    QTest::qWait(300);
    QCOMPARE(log.codes(port_a), QList<int>{SerialNoError});
    QCOMPARE(log.codes(port_b), QList<int>());
}

VPORT_TEST_MAIN(test_foreign_thread)
#include "test_foreign_thread.moc"
