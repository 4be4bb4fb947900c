// SPDX-License-Identifier: MIT
// The port channel on its own, without the manager: its interface, its
// running flag and its lifetime, seen through a link of the test's own. No
// manager exists in this process, so the channel registers what its queued
// calls carry by itself.
#include "zr_link_mailbox.h"
#include "zr_port_link.h"
#include "zr_serial.h"
#include "zr_test_support.h"

#include <QSemaphore>
#include <QSerialPort>
#include <QtTest>

#include <cstring>

using namespace zr_test;

namespace {

constexpr int timeout_ms = 20000;

// A link of the channel's own, as the manager gives it, and what comes out
// of it on the test's thread: state reports, blocks and frames in order.
struct channel_probe : zr_port_link::consumer
{
    explicit channel_probe(const tagSerialParam& param)
        : mailbox(std::make_shared<zr_link_mailbox>(&target))
        , link(std::make_shared<zr_port_link>(mailbox, this, param.com_name,
                                              param.raw_mode != 0 ? zr_port_link::route::raw_signal
                                                                  : zr_port_link::route::frame_signal,
                                              param.raw_mode == 0))
    {
    }
    // The link is shared with the channel and holds this probe as its consumer, so it is detached
    // before the probe's members go, and the mailbox is closed after it.
    ~channel_probe() override
    {
        link->detach();
        mailbox->close();
    }

    zr_serial* make_channel(const tagSerialParam& param)
    {
        // A bare new without an owner here: the channel goes away by itself after stop(). A test
        // that creates one therefore has to call stop(), even if it has no other use for a running
        // channel.
        auto* channel = new zr_serial(param, zr_port_options(), link);
        // No context object is given, so the lambda runs directly on the thread that deletes the
        // channel. It writes into the probe, which must therefore outlive the channel.
        QObject::connect(channel, &QObject::destroyed, [this] { destroyed = true; });
        return channel;
    }

    void deliver(zr_port_link&, zr_port_link::batch& data) override
    {
        // Both loops advance the same data.next, so a batch is taken to carry blocks or frames,
        // not a mix: after 3 blocks the second loop would begin at frame 3.
        for (; data.next < data.blocks.size(); ++data.next)
            bytes += *data.blocks[data.next];
        for (; data.next < data.frames.size(); ++data.next)
            frames << data.frames[data.next];
    }
    void deliver(zr_port_link&, const zr_port_link::notice& n) override
    {
        // Other kinds of notice are passed over, so the state lists compared in the tests hold
        // nothing but state codes.
        if (n.what == zr_port_link::notice::state)
            states << n.code;
    }

    QList<int> state_list() const { return states; }
    QByteArray received() const { return bytes; }
    QList<ZrSerialFrame> frame_list() const { return frames; }

    // Declaration order matters: the mailbox is built with the address of target, and the link
    // with the mailbox.
    QObject target;
    std::shared_ptr<zr_link_mailbox> mailbox;
    std::shared_ptr<zr_port_link> link;
    QList<int> states;
    QByteArray bytes;
    QList<ZrSerialFrame> frames;
    // Atomic because it is set on the thread that deletes the channel and polled on the test's
    // thread.
    std::atomic<bool> destroyed{false};
};

} // namespace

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
    // The probe takes a nonzero raw_mode as raw; 7 instead of 1 shows that param() gives the
    // number back as it was and not reduced to a flag.
    tagSerialParam param = make_param("ttyUSB3", 7);
    param.baud_rate = 1200;
    param.parity = 3;
    param.data_bits = 6;
    param.stop_bits = 3;
    param.user_flag = true;
    channel_probe probe(param);
    zr_serial* channel = probe.make_channel(param);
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
    // Started just to be stopped, so that the channel is destroyed. No device is plugged here, so
    // the state reports are not looked at.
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
    // What is sent to this name comes back as received data, so the test runs without a virtual
    // port.
    const tagSerialParam param = make_param("loop://alone", raw_mode);
    channel_probe probe(param);
    zr_serial* channel = probe.make_channel(param);
    channel->start();
    QTRY_COMPARE_WITH_TIMEOUT(probe.state_list(), QList<int>{SerialNoError}, timeout_ms);
    if (raw_mode) {
        channel->send(QSharedPointer<QByteArray>::create("ping"));
        QTRY_COMPARE_WITH_TIMEOUT(probe.received(), QByteArray("ping"), timeout_ms);
    } else {
        auto frame = QSharedPointer<ZrSerialFrame>::create();
        // ZrSerialFrame is plain data; clearing it keeps indeterminate bytes out of the fields
        // that are not set below.
        std::memset(frame.data(), 0, sizeof(ZrSerialFrame));
        frame->user_byte = 0x5A;
        frame->data[3] = 0xFFEE;
        channel->send(frame);
        QTRY_COMPARE_WITH_TIMEOUT(probe.frame_list().size(), 1, timeout_ms);
        QCOMPARE(probe.frame_list().first().user_byte, quint8(0x5A));
        QCOMPARE(probe.frame_list().first().data[3], quint16(0xFFEE));
    }
    channel->stop();
    QTRY_VERIFY_WITH_TIMEOUT(probe.destroyed, timeout_ms);
    // Comparing the whole list also shows that stopping added no second report.
    QCOMPARE(probe.state_list(), QList<int>{SerialNoError});
}

void test_channel::runs_reports_and_stops()
{
    VPORT_REQUIRE();
    auto device = vport::plug("ttyUSB0");
    QVERIFY(device);
    const tagSerialParam param = make_param("ttyUSB0");
    channel_probe probe(param);
    zr_serial* channel = probe.make_channel(param);
    channel->start();
    QTRY_COMPARE_WITH_TIMEOUT(probe.state_list(), QList<int>{SerialNoError}, timeout_ms);
    QTRY_VERIFY_WITH_TIMEOUT(channel->is_running(), timeout_ms);

    // One emission per readyRead, carrying everything readable, under the name.
    QVERIFY(device->write("ping"));
    QTRY_COMPARE_WITH_TIMEOUT(probe.received(), QByteArray("ping"), timeout_ms);

    // Hold the channel's thread, so that the channel cannot be deleted
    // under the is_running() call that follows stop().
    QSemaphore entered, release;
    // The channel lives on its own thread, so this call is queued there and blocks that thread
    // until release is given.
    QMetaObject::invokeMethod(channel, [&] {
        entered.release();
        release.acquire();
    });
    // Once this succeeds the thread is known to sit in the lambda, and stop() can be called
    // without losing the object.
    QVERIFY(entered.tryAcquire(1, timeout_ms));
    channel->stop();
    QVERIFY(!channel->is_running());
    // From here the channel may be deleted, so the pointer is not used again.
    release.release();
    QTRY_VERIFY_WITH_TIMEOUT(probe.destroyed, timeout_ms);
    QCOMPARE(probe.state_list(), QList<int>{SerialNoError});
    // Destroyed means closed: the line is free for another program.
    QSerialPort other("ttyUSB0");
    // The macro evaluates its expression repeatedly; asking isOpen() first keeps a successful open
    // from being tried a second time.
    QTRY_VERIFY_WITH_TIMEOUT(other.isOpen() || other.open(QIODevice::ReadWrite), timeout_ms);
}

void test_channel::stop_right_after_start_still_reports()
{
    VPORT_REQUIRE();
    auto device = vport::plug("ttyUSB0");
    QVERIFY(device);
    for (int mode : {1, 0}) {
        // The report is in the link before the channel goes.
        const tagSerialParam param = make_param("ttyUSB0", mode);
        channel_probe probe(param);
        zr_serial* channel = probe.make_channel(param);
        channel->start();
        // From here the channel may be deleted on its thread at any moment
        // (runs_reports_and_stops holds the thread to look at it after stop()).
        channel->stop();
        QTRY_VERIFY_WITH_TIMEOUT(probe.destroyed, timeout_ms);
        // Deletion happens on the channel's thread, delivery on this one, so the report may still
        // be on its way when destroyed is seen.
        QTRY_COMPARE_WITH_TIMEOUT(probe.state_list(), QList<int>{SerialNoError}, timeout_ms);
    }
}

void test_channel::send_emits_on_the_callers_thread()
{
    const tagSerialParam param = make_param("ttyUSB0", 0);
    channel_probe probe(param);
    zr_serial* channel = probe.make_channel(param);
    QThread* emitted_on = nullptr;
    QSharedPointer<ZrSerialFrame> frame_seen;
    QSharedPointer<QByteArray> block_seen;
    // With a direct connection the lambda runs on the emitting thread. A queued one would run on
    // the receiver's thread and prove nothing about the sender.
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
    // Sent before start(): the signal does not depend on an open port, and both forms are emitted
    // although the channel is in frame mode.
    channel->send(frame);
    channel->send(block);
    QCOMPARE(emitted_on, QThread::currentThread());
    // QSharedPointer compares addresses, so the signal must carry the caller's own object and not
    // an equal copy.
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
    const tagSerialParam param = make_param("ttyUSB0", raw_mode);
    channel_probe probe(param);
    zr_serial* channel = probe.make_channel(param);
    channel->start();
    QTRY_COMPARE_WITH_TIMEOUT(probe.state_list(), QList<int>{SerialNoError}, timeout_ms);

    auto frame = QSharedPointer<ZrSerialFrame>::create();
    std::memset(frame.data(), 0, sizeof(ZrSerialFrame));
    auto block = QSharedPointer<QByteArray>::create("dropped");
    if (raw_mode) {
        channel->send(frame);
        // The right form follows the wrong one. If the frame had been written, its bytes would
        // come first and the read of 6 would not give "marker".
        channel->send(QSharedPointer<QByteArray>::create("marker"));
        QCOMPARE(device->read_exact(6, timeout_ms), QByteArray("marker"));
    } else {
        channel->send(block);
        channel->send(frame);
        // The zeroed frame leaves as 24 bytes with its header filled in, so these four bytes tell
        // it from the text of the dropped block.
        QCOMPARE(device->read_exact(24, timeout_ms).left(4), QByteArray::fromHex("ca010014"));
    }
    QCOMPARE(device->read(300), QByteArray());
    channel->stop();
    QTRY_VERIFY_WITH_TIMEOUT(probe.destroyed, timeout_ms);
}

VPORT_TEST_MAIN(test_channel)

#include "test_channel.moc"
