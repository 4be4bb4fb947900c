// SPDX-License-Identifier: MIT
// The port channel on its own, without the manager: its interface, its
// running flag and its lifetime. No manager exists in this process, so the
// channel registers what its queued calls carry by itself.
#include "zr_serial.h"
#include "zr_test_support.h"

#include <QSemaphore>
#include <QSerialPort>
#include <QtTest>

#include <cstring>

using namespace zr_test;

namespace {

// Upper bound for the waits in this file. The QTRY macros poll and go on as soon as their
// condition holds, so a full 20 seconds is spent only by a run that fails.
constexpr int timeout_ms = 20000;

// State reports and data as the channel emits them on its own thread.
struct channel_probe
{
    // The state and data handlers run inside the emission on whichever thread emits, so a record
    // is complete before the emit returns and needs no event loop here. They capture this probe by
    // raw pointer, so it has to outlive the channel; the tests wait for destroyed before the probe
    // leaves scope.
    explicit channel_probe(zr_serial* channel)
    {
        QObject::connect(channel, &zr_ISerial::signal_state_changed, channel,
                         [this](const QString&, SerialErrorType err) {
                             std::lock_guard<std::mutex> lock(mutex);
                             states << err;
                         },
                         Qt::DirectConnection);
        QObject::connect(channel,
                         QOverload<const QString&, QSharedPointer<QByteArray>>::of(&zr_ISerial::signal_data_recv),
                         channel,
                         [this](const QString& sn, QSharedPointer<QByteArray> block) {
                             std::lock_guard<std::mutex> lock(mutex);
                             names << sn;
                             // Blocks are joined, so a test compares the whole payload however
                             // many emissions it came in.
                             bytes += *block;
                         },
                         Qt::DirectConnection);
        QObject::connect(channel,
                         QOverload<const QString&, QSharedPointer<ZrSerialFrame>>::of(&zr_ISerial::signal_data_recv),
                         channel,
                         [this](const QString&, QSharedPointer<ZrSerialFrame> frame) {
                             std::lock_guard<std::mutex> lock(mutex);
                             frames << *frame;
                         },
                         Qt::DirectConnection);
        // Runs on the thread that deletes the channel, hence the atomic flag. QObject emits
        // destroyed from its own destructor, after the destructor of zr_serial has finished.
        QObject::connect(channel, &QObject::destroyed, [this] { destroyed = true; });
    }

    // Returns a copy taken under the lock, so a polling test can compare it while the channel's
    // thread goes on appending.
    QList<int> state_list() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return states;
    }
    QByteArray received() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes;
    }
    QList<ZrSerialFrame> frame_list() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }

    mutable std::mutex mutex;
    QList<int> states;
    // Filled by the byte block handler, in the same locked section as bytes and ahead of it: once
    // received() shows a payload, its name is here too. The frame handler does not add to it.
    QStringList names;
    QByteArray bytes;
    QList<ZrSerialFrame> frames;
    std::atomic<bool> destroyed{false};
};

} // namespace

// Every test creates its channel with new, attaches a probe before start() so that no report is
// missed, and ends with stop() and a wait for destroyed. Nothing here deletes a channel: it
// disposes of itself after start() and stop(), and a delete in a test would be a second one.
class test_channel : public QObject
{
    Q_OBJECT
private slots:
    void param_and_name_give_back_the_record();
    void sends_and_receives_without_a_manager_data();
    void sends_and_receives_without_a_manager();
    void runs_reports_and_stops();
    void stop_right_after_start_still_reports();
    void send_emits_on_the_callers_thread();
    void wrong_form_for_the_mode_is_dropped_data();
    void wrong_form_for_the_mode_is_dropped();
};

void test_channel::param_and_name_give_back_the_record()
{
    // A raw_mode of 7 has to come back as 7, not reduced to 1, even though the mode tests
    // elsewhere use just 0 and 1.
    tagSerialParam param = make_param("ttyUSB3", 7);
    param.baud_rate = 1200;
    param.parity = 3;
    param.data_bits = 6;
    param.stop_bits = 3;
    param.user_flag = true;
    zr_serial* channel = new zr_serial(param);
    const tagSerialParam back = channel->param();
    QCOMPARE(back.raw_mode, 7);
    QCOMPARE(back.com_name, QString("ttyUSB3"));
    QCOMPARE(back.baud_rate, 1200);
    QCOMPARE(back.parity, 3);
    QCOMPARE(back.data_bits, 6);
    QCOMPARE(back.stop_bits, 3);
    QCOMPARE(back.user_flag, true);
    QCOMPARE(channel->name(), QString("ttyUSB3"));
    QVERIFY(!channel->is_running());
    channel_probe probe(channel);
    // The checks are done by now; this start and stop only lets the channel dispose of itself.
    channel->start();
    channel->stop();
    QTRY_VERIFY_WITH_TIMEOUT(probe.destroyed, timeout_ms);
}

void test_channel::sends_and_receives_without_a_manager_data()
{
    QTest::addColumn<int>("raw_mode");
    QTest::newRow("raw") << 1;
    QTest::newRow("frame") << 0;
}

// What the manager relies on: one state report, a payload handed to send()
// written on the channel's thread, and what comes back emitted under the name.
void test_channel::sends_and_receives_without_a_manager()
{
    QFETCH(int, raw_mode);
    zr_serial* channel = new zr_serial(make_param("loop://alone", raw_mode));
    channel_probe probe(channel);
    channel->start();
    // Comparing the whole list asks for exactly one report, so a second one or an error would fail
    // here. Sending begins after the port has reported in.
    QTRY_COMPARE_WITH_TIMEOUT(probe.state_list(), QList<int>{SerialNoError}, timeout_ms);
    if (raw_mode) {
        channel->send(QSharedPointer<QByteArray>::create("ping"));
        QTRY_COMPARE_WITH_TIMEOUT(probe.received(), QByteArray("ping"), timeout_ms);
    } else {
        auto frame = QSharedPointer<ZrSerialFrame>::create();
        std::memset(frame.data(), 0, sizeof(ZrSerialFrame));
        frame->user_byte = 0x5A;
        // The two bytes differ, so a word that was swapped on the way out but not on the way back
        // would read 0xEEFF.
        frame->data[3] = 0xFFEE;
        channel->send(frame);
        QTRY_COMPARE_WITH_TIMEOUT(probe.frame_list().size(), 1, timeout_ms);
        QCOMPARE(probe.frame_list().first().user_byte, quint8(0x5A));
        QCOMPARE(probe.frame_list().first().data[3], quint16(0xFFEE));
    }
    for (const QString& name : probe.names)
        QCOMPARE(name, QString("loop://alone"));
    channel->stop();
    QTRY_VERIFY_WITH_TIMEOUT(probe.destroyed, timeout_ms);
    // Checked again after destruction, when no more reports can come: stopping adds none of its
    // own.
    QCOMPARE(probe.state_list(), QList<int>{SerialNoError});
}

void test_channel::runs_reports_and_stops()
{
    VPORT_REQUIRE();
    auto device = vport::plug("ttyUSB0");
    QVERIFY(device);
    zr_serial* channel = new zr_serial(make_param("ttyUSB0"));
    channel_probe probe(channel);
    channel->start();
    QTRY_COMPARE_WITH_TIMEOUT(probe.state_list(), QList<int>{SerialNoError}, timeout_ms);
    // Polled rather than checked once, so the test does not depend on whether the flag or the
    // report becomes visible first.
    QTRY_VERIFY_WITH_TIMEOUT(channel->is_running(), timeout_ms);

    // One emission per readyRead, carrying everything readable, under the name.
    QVERIFY(device->write("ping"));
    QTRY_COMPARE_WITH_TIMEOUT(probe.received(), QByteArray("ping"), timeout_ms);

    // Hold the channel's thread, so that the channel cannot be deleted
    // under the is_running() call that follows stop().
    QSemaphore entered, release;
    // The channel lives on another thread, so this call is queued and runs in that thread's event
    // loop. On the test's own thread it would run at once and wait forever on release.
    QMetaObject::invokeMethod(channel, [&] {
        entered.release();
        release.acquire();
    });
    QVERIFY(entered.tryAcquire(1, timeout_ms));
    channel->stop();
    // The channel's thread is still held in the lambda, so it is stop() itself that must have
    // cleared the flag.
    QVERIFY(!channel->is_running());
    release.release();
    QTRY_VERIFY_WITH_TIMEOUT(probe.destroyed, timeout_ms);
    QCOMPARE(probe.state_list(), QList<int>{SerialNoError});
    // Destroyed means closed: the line is free for another program.
    QSerialPort other("ttyUSB0");
    // The macro evaluates its condition again after it has succeeded, and open() fails on a port
    // that is already open; isOpen() keeps that second evaluation true.
    QTRY_VERIFY_WITH_TIMEOUT(other.isOpen() || other.open(QIODevice::ReadWrite), timeout_ms);
}

void test_channel::stop_right_after_start_still_reports()
{
    VPORT_REQUIRE();
    auto device = vport::plug("ttyUSB0");
    QVERIFY(device);
    for (int mode : {1, 0}) {
        zr_serial* channel = new zr_serial(make_param("ttyUSB0", mode));
        // Connected ahead of the blocking slot below, so the report is logged before the channel's
        // thread starts to wait.
        channel_probe probe(channel);
        // The report blocks the channel's thread until this thread takes it,
        // as it does with the manager; until then the channel stays alive.
        QObject::connect(channel, &zr_ISerial::signal_state_changed, this,
                         [](const QString&, SerialErrorType) {}, Qt::BlockingQueuedConnection);
        channel->start();
        channel->stop();
        QVERIFY(!channel->is_running());
        // The wait runs this thread's event loop, which takes the blocked report and lets the
        // channel finish. It also ends one channel before the next mode opens the same port.
        QTRY_VERIFY_WITH_TIMEOUT(probe.destroyed, timeout_ms);
        QCOMPARE(probe.state_list(), QList<int>{SerialNoError});
    }
}

void test_channel::send_emits_on_the_callers_thread()
{
    // The channel is not started before the sends, so the signals seen below come from send()
    // itself. Both forms are announced although this is a frame channel: the mode does not filter
    // the signal.
    zr_serial* channel = new zr_serial(make_param("ttyUSB0", 0));
    channel_probe probe(channel);
    QThread* emitted_on = nullptr;
    QSharedPointer<ZrSerialFrame> frame_seen;
    QSharedPointer<QByteArray> block_seen;
    connect(channel, QOverload<QSharedPointer<ZrSerialFrame>>::of(&zr_ISerial::signal_data_send), this,
            [&](QSharedPointer<ZrSerialFrame> frame) {
                emitted_on = QThread::currentThread();
                frame_seen = frame;
            },
            Qt::DirectConnection);
    connect(channel, QOverload<QSharedPointer<QByteArray>>::of(&zr_ISerial::signal_data_send), this,
            [&](QSharedPointer<QByteArray> block) { block_seen = block; }, Qt::DirectConnection);
    auto frame = QSharedPointer<ZrSerialFrame>::create();
    auto block = QSharedPointer<QByteArray>::create("x");
    channel->send(frame);
    channel->send(block);
    QCOMPARE(emitted_on, QThread::currentThread());
    // Compares the pointers, not the contents: listeners get the caller's own object. That is why
    // the frame can stay unfilled.
    QCOMPARE(frame_seen, frame);
    QCOMPARE(block_seen, block);
    channel->start();
    channel->stop();
    QTRY_VERIFY_WITH_TIMEOUT(probe.destroyed, timeout_ms);
}

void test_channel::wrong_form_for_the_mode_is_dropped_data()
{
    QTest::addColumn<int>("raw_mode");
    QTest::newRow("frame to a raw channel") << 1;
    QTest::newRow("block to a frame channel") << 0;
}

void test_channel::wrong_form_for_the_mode_is_dropped()
{
    VPORT_REQUIRE();
    QFETCH(int, raw_mode);
    auto device = vport::plug("ttyUSB0");
    QVERIFY(device);
    zr_serial* channel = new zr_serial(make_param("ttyUSB0", raw_mode));
    channel_probe probe(channel);
    channel->start();
    QTRY_COMPARE_WITH_TIMEOUT(probe.state_list(), QList<int>{SerialNoError}, timeout_ms);

    auto frame = QSharedPointer<ZrSerialFrame>::create();
    std::memset(frame.data(), 0, sizeof(ZrSerialFrame));
    auto block = QSharedPointer<QByteArray>::create("dropped");
    // The wrong form goes first and a valid payload follows from the same thread. If the first
    // were written, its bytes would come ahead of the marker, so reading the marker first shows
    // the drop.
    if (raw_mode) {
        channel->send(frame);
        channel->send(QSharedPointer<QByteArray>::create("marker"));
        QCOMPARE(device->read_exact(6, timeout_ms), QByteArray("marker"));
    } else {
        channel->send(block);
        channel->send(frame);
        // A frame is 24 bytes on the line and opens with CA 01, then the length 20 as 00 14. The
        // text "dropped" would show up in these four bytes.
        QCOMPARE(device->read_exact(24, timeout_ms).left(4), QByteArray::fromHex("ca010014"));
    }
    // Catches a wrong payload that was written late, behind the marker.
    QCOMPARE(device->read(300), QByteArray());
    channel->stop();
    QTRY_VERIFY_WITH_TIMEOUT(probe.destroyed, timeout_ms);
}

VPORT_TEST_MAIN(test_channel)

#include "test_channel.moc"
