// SPDX-License-Identifier: MIT
// A host calls back into the manager from inside its own handlers: state
// reports, received blocks and frames, and a receive callback. Each call
// must be safe and prompt, and leave the manager as if it had been made from
// the event loop: the names registered as expected, and a reopened port
// reporting SerialNoError and delivering the device's next bytes in full.
#include "host_sinks.h"
#include "reliability_support.h"
#include "zr_test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSerialPort>
#include <QtTest>

#include <memory>

using namespace zr_reliability;

namespace {

// One data-driven test crosses 8 handlers with 5 calls, giving 40 rows. It connects handlers that
// share the reenter lambda, provokes the event the row names, and reenter makes the row's call
// once from inside that handler. Back in the test body, it waits for fired and then checks the
// call's result, the registered names, the state codes logged from mark on and, after a reopen,
// the bytes or frames that the device sends next. The uninstance rows stop early, because the old
// manager pointer must not be used after them.
const QString port_a = QStringLiteral("ttyUSB0");
const QString port_b = QStringLiteral("ttyUSB1");
constexpr int timeout_ms = 15000;
// uninstance() gives up on its channels after 10 s: that is the hang.
constexpr qint64 hang_ms = 8000;

// Sets off the raw data and callback handlers. It shares no text with payload, so its arrival
// cannot pass for data sent after the reopen.
const QByteArray trigger_bytes("trigger!");
const QByteArray payload("twelve bytes");

// Three different frames, so that a lost or reordered one shows up in the count made by arrived().
QList<QByteArray> payload_frames()
{
    return {frame_bytes(0xF1, 0x0101), frame_bytes(0xF2, 0x0202), frame_bytes(0xF3, 0x0303)};
}

} // namespace

class test_reentrancy : public QObject
{
    Q_OBJECT
public:
    // The keys of both enums become the row names, as in "on_closed, call_open_same".
    enum handler_kind { on_no_error, on_open_failed, on_closed, on_not_found, on_not_existed,
                        on_raw_data, on_frame_data, on_open_callback };
    enum call_kind { call_uninstance, call_close_same, call_open_same, call_open_same_callback,
                     call_open_other };
    Q_ENUM(handler_kind)
    Q_ENUM(call_kind)

private slots:
    void init() { VPORT_REQUIRE(); }
    void cleanup() { zr_singleton<zr_serial_manager>::uninstance(); }

    void call_from_handler_data();
    void call_from_handler();
};

void test_reentrancy::call_from_handler_data()
{
    QTest::addColumn<handler_kind>("handler");
    QTest::addColumn<call_kind>("call");
    const QMetaEnum handlers = QMetaEnum::fromType<handler_kind>();
    const QMetaEnum calls = QMetaEnum::fromType<call_kind>();
    for (int h = 0; h < handlers.keyCount(); ++h) {
        for (int c = 0; c < calls.keyCount(); ++c) {
            const QByteArray row = QByteArray(handlers.key(h)) + ", " + calls.key(c);
            QTest::newRow(row.constData()) << handler_kind(handlers.value(h)) << call_kind(calls.value(c));
        }
    }
}

void test_reentrancy::call_from_handler()
{
    QFETCH(handler_kind, handler);
    QFETCH(call_kind, call);
    const bool frames = handler == on_frame_data;

    // The port is absent until the SerialNotFound handler plugs it in.
    std::unique_ptr<vport::device> dev_a;
    if (handler != on_not_found) {
        dev_a = vport::plug(port_a);
        QVERIFY(dev_a);
    }
    auto dev_b = vport::plug(port_b);
    QVERIFY(dev_b);
    // Holding the port open here makes the manager's own open fail, which is how the
    // SerialOpenFailed report is provoked. In the other rows it stays closed.
    QSerialPort holder(port_a);
    if (handler == on_open_failed)
        QVERIFY(holder.open(QIODevice::ReadWrite));

    zr_serial_manager* manager = zr_singleton<zr_serial_manager>::instance();
    // Created before the handlers below are connected. Qt runs slots in connection order, and mark
    // relies on the triggering report being logged before reenter runs.
    zr_test::state_log log(manager);
    data_log sink(manager);
    QByteArray new_callback_bytes;
    QObject context; // first to go: no handler outlives the locals it uses

    bool fired = false;
    int mark = -1;
    // Neither 0 nor -1, the two results checked below, so a call that never stored its result
    // fails the comparison.
    int result = -2;
    qint64 uninstance_ms = -1;
    const auto reenter = [&] {
        if (fired)
            return;
        // Set before the call, because the call can bring about the same event again: reopening
        // from the SerialNoError handler leads to another SerialNoError, which would reopen
        // without end.
        fired = true;
        // The obstacle goes before the call, so that reopening port_a from this handler can
        // succeed.
        if (handler == on_open_failed)
            holder.close();
        if (handler == on_not_found)
            dev_a = vport::plug(port_a);
        // Entries from this index on were logged during or after the call; the report that
        // triggered it lies before.
        mark = log.entries().size();
        tagSerialParam same = zr_test::make_param(port_a, frames ? 0 : 1);
        tagSerialParam other = zr_test::make_param(port_b);
        switch (call) {
        case call_uninstance: {
            QElapsedTimer clock;
            clock.start();
            zr_singleton<zr_serial_manager>::uninstance();
            uninstance_ms = clock.elapsed();
            break;
        }
        case call_close_same:
            result = manager->close(port_a);
            break;
        case call_open_same:
            result = manager->open(same);
            break;
        case call_open_same_callback:
            // Blocks for the reopened port are gathered here instead of in sink, which shows that
            // the new callback is the one in use.
            result = manager->open(same, [&new_callback_bytes](const QString& sn, QSharedPointer<QByteArray> block) {
                if (sn == port_a && block)
                    new_callback_bytes += *block;
            });
            break;
        case call_open_other:
            result = manager->open(other);
            break;
        }
    };

    // The data and callback handlers get a code that none of the named reports carries, so the
    // state handler stays quiet in those rows.
    const SerialErrorType trigger_code = handler == on_no_error      ? SerialNoError
                                       : handler == on_open_failed   ? SerialOpenFailed
                                       : handler == on_closed        ? SerialClosed
                                       : handler == on_not_found     ? SerialNotFound
                                       : handler == on_not_existed   ? SerialNotExisted
                                                                     : SerialErrorType(-1);
    // A direct connection runs reenter inside the manager's emit, with the manager's code still on
    // the stack. A queued one would run it from the event loop and miss the case under test.
    connect(manager, &zr_serial_manager::signal_state_changed, &context,
            [&](const QString& sn, SerialErrorType err) {
                if (sn == port_a && err == trigger_code)
                    reenter();
            }, Qt::DirectConnection);
    connect(manager, QOverload<const QString&, QSharedPointer<QByteArray>>::of(&zr_serial_manager::signal_data_recv),
            &context, [&](const QString& sn, QSharedPointer<QByteArray>) {
                if (sn == port_a && handler == on_raw_data)
                    reenter();
            }, Qt::DirectConnection);
    connect(manager, QOverload<const QString&, QSharedPointer<ZrSerialFrame>>::of(&zr_serial_manager::signal_data_recv),
            &context, [&](const QString& sn, QSharedPointer<ZrSerialFrame>) {
                if (sn == port_a && handler == on_frame_data)
                    reenter();
            }, Qt::DirectConnection);

    tagSerialParam param = zr_test::make_param(port_a, frames ? 0 : 1);
    switch (handler) {
    case on_no_error:
    case on_open_failed:
        // open() returns 0 even while holder has the port; that failure arrives as a state report.
        // An absent device, in the next case, gives -1 at once.
        QCOMPARE(manager->open(param), 0);
        break;
    case on_not_found:
        QCOMPARE(manager->open(param), -1);
        break;
    case on_not_existed:
        // Closing a name that was never opened is what produces the SerialNotExisted report.
        QCOMPARE(manager->close(port_a), -1);
        break;
    case on_closed:
    case on_raw_data:
    case on_frame_data:
    case on_open_callback:
        if (handler == on_open_callback) {
            QCOMPARE(manager->open(param, [&reenter](const QString&, QSharedPointer<QByteArray>) { reenter(); }), 0);
        } else {
            QCOMPARE(manager->open(param), 0);
        }
        // The port must be open before it is closed or written to, or the row would provoke a
        // different event.
        QTRY_COMPARE_WITH_TIMEOUT(log.codes(port_a), QList<int>{SerialNoError}, timeout_ms);
        if (handler == on_closed)
            manager->close(port_a); // its result is the handler's business once it reentered
        else
            QVERIFY(dev_a->write(frames ? frame_bytes(0x11, 0x1111) : trigger_bytes));
        break;
    }
    QTRY_VERIFY_WITH_TIMEOUT(fired, timeout_ms);

    if (call == call_uninstance) {
        qInfo("uninstance() from the handler took %lld ms", uninstance_ms);
        QVERIFY2(uninstance_ms < hang_ms, qPrintable(QStringLiteral("uninstance() took %1 ms").arg(uninstance_ms)));
        QTest::qWait(200); // whatever the old manager left queued runs now
        QCOMPARE(zr_singleton<zr_serial_manager>::instance()->getcomNames(), QStringList());
        return;
    }
    QCOMPARE(zr_singleton<zr_serial_manager>::instance(), manager);

    // Tells whether port_a is still a registered name when its handler runs. A failed open keeps
    // its name, while the closed, not found and not existed reports come when there is none. So
    // opening port_b leaves both names after on_open_failed, but only ttyUSB1 after on_closed.
    const bool a_was_registered = handler == on_no_error || handler == on_open_failed || handler == on_raw_data
                                  || handler == on_frame_data || handler == on_open_callback;
    QStringList names;
    switch (call) {
    case call_close_same:
        QCOMPARE(result, a_was_registered ? 0 : -1);
        break;
    case call_open_same:
    case call_open_same_callback:
        // Opening a name that is already registered is accepted and replaces the old port, so the
        // name is listed once.
        QCOMPARE(result, 0);
        names << port_a;
        break;
    case call_open_other:
        QCOMPARE(result, 0);
        if (a_was_registered)
            names << port_a;
        // The list comparison is ordered, so port_a has to come first.
        names << port_b;
        break;
    case call_uninstance:
        break;
    }
    QCOMPARE(manager->getcomNames(), names);

    const auto codes_since_call = [&](const QString& name) {
        QList<int> out;
        const auto entries = log.entries();
        for (int i = mark; i < entries.size(); ++i) {
            if (entries[i].first == name)
                out.append(entries[i].second);
        }
        return out;
    };

    if (call == call_close_same) {
        const QList<int> expected = a_was_registered ? QList<int>{SerialClosed} : QList<int>{SerialNotExisted};
        // A fixed wait, not a retry: a retry would stop at the first match and miss a surplus
        // report that came later.
        QTest::qWait(300);
        QCOMPARE(codes_since_call(port_a), expected);
        return;
    }

    const QString reopened = call == call_open_other ? port_b : port_a;
    // The list must match as a whole, so a SerialClosed for the port being replaced would keep it
    // from ever matching.
    QTRY_COMPARE_WITH_TIMEOUT(codes_since_call(reopened), QList<int>{SerialNoError}, timeout_ms);
    vport::device& device = call == call_open_other ? *dev_b : *dev_a;
    // Parsed frames are expected only when port_a is reopened in frame mode without a callback. A
    // callback is given byte blocks, and port_b is checked as raw bytes.
    const bool frames_out = frames && call == call_open_same;
    QByteArray sent = payload;
    if (frames && call != call_open_other)
        sent = payload_frames().join();
    QVERIFY(device.write(sent));

    if (frames_out) {
        // Counts the expected frames seen in order and skips other lines, such as the trigger
        // frame. Trigger, F1, F2, F3 takes next from 0 to 3; if F2 came before F1, it would be
        // passed over and the count would stay short.
        const auto arrived = [&] {
            const QList<QByteArray> got = lines_of(sink.frames(port_a));
            int next = 0;
            for (const QByteArray& line : got) {
                if (next < payload_frames().size() && line == payload_frames()[next])
                    ++next;
            }
            return next;
        };
        QTRY_COMPARE_WITH_TIMEOUT(arrived(), payload_frames().size(), timeout_ms);
    } else {
        const auto where = [&] {
            return call == call_open_same_callback ? new_callback_bytes : sink.bytes(reopened);
        };
        // Looks for the data inside what arrived, since the sink may already hold the trigger:
        // "trigger!twelve bytes" passes, while a payload with a gap does not.
        QTRY_VERIFY2_WITH_TIMEOUT(where().contains(sent),
                                  qPrintable(QStringLiteral("%1 bytes arrived, expected %2 behind the reopen")
                                                 .arg(where().size()).arg(sent.size())),
                                  timeout_ms);
    }
}

VPORT_TEST_MAIN(test_reentrancy)
#include "test_reentrancy.moc"
