// SPDX-License-Identifier: MIT
// The frame analyser itself, turns and all: blocks of any size
// (empty and null ones too) go in through its receive slot, and the frames
// it emits must be the model's, in order, under the port name given.
//
// To know when the worker has seen everything, every stream is closed with
// bytes that bring any state back to the hunt and then one marker frame: once
// the model's count of frames has arrived, the last one must be the marker.
#include "frame_model.h"
#include "fuzz_input.h"
#include "zr_analysis.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

fuzz_totals g_totals("fuzz_analysis");

[[noreturn]] void fail(const char* what, size_t at)
{
    g_totals.fail(what, at);
}

const QString port_name = QStringLiteral("ttyFUZZ0");

QByteArray closing_bytes()
{
    // Held bytes are at most 23, so 24 bytes that hold no 0xCA settle every
    // frame that may begin among them, and leave the hunt at 0.
    QByteArray tail(zr_frame::frame_size, '\0');
    tail.append(4, '\x55');
    ZrSerialFrame marker;
    std::memset(&marker, 0, sizeof marker);
    marker.user_byte = 0xA5;
    marker.data[0] = 0x4D4B;
    char line[zr_frame::frame_size];
    zr_frame::encode(marker, line);
    tail.append(line, zr_frame::frame_size);
    return tail;
}

struct collector
{
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<ZrSerialFrame> frames;
    bool wrong_name = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzz_input input(data, size);
    ++g_totals.inputs;
    g_totals.bytes += input.stream_size;

    collector got;
    zr_analysis* analysis = new zr_analysis;
    QObject::connect(analysis, &zr_analysis::signal_data_recv,
                     [&got](const QString& sn, QSharedPointer<ZrSerialFrame> frame) {
                         std::lock_guard<std::mutex> lock(got.mutex);
                         if (sn != port_name || !frame)
                             got.wrong_name = true;
                         else
                             got.frames.push_back(*frame);
                         got.arrived.notify_all();
                     });

    // Sending: one call, one 24-byte block, the record left in line order.
    analysis->on_data_send(QSharedPointer<ZrSerialFrame>());
    if (input.stream_size >= size_t(zr_frame::frame_size)) {
        QByteArray sent;
        int sends = 0;
        const QMetaObject::Connection watch = QObject::connect(
            analysis, &zr_analysis::signal_data_send, [&](QSharedPointer<QByteArray> block) {
                ++sends;
                if (block)
                    sent = *block;
            });
        auto record = QSharedPointer<ZrSerialFrame>::create();
        std::memcpy(record.data(), input.stream, sizeof(ZrSerialFrame));
        ZrSerialFrame expected_record = *record;
        char expected_line[zr_frame::frame_size];
        zr_frame::encode(expected_record, expected_line);
        analysis->on_data_send(record);
        QObject::disconnect(watch);
        if (sends != 1 || sent != QByteArray(expected_line, zr_frame::frame_size))
            fail("on_data_send did not emit the one encoded block", 0);
        if (std::memcmp(record.data(), &expected_record, sizeof expected_record) != 0)
            fail("on_data_send left the record in another state than line order", 0);
    }

    frame_model model;
    bool null_next = false;
    input.for_each_block([&](size_t offset, size_t length) {
        if (length == 0) {
            // Alternate empty blocks and null handles: neither may disturb the stream.
            analysis->on_serial_data_recv(port_name, null_next ? QSharedPointer<QByteArray>()
                                                               : QSharedPointer<QByteArray>::create());
            null_next = !null_next;
            return;
        }
        analysis->on_serial_data_recv(port_name, QSharedPointer<QByteArray>::create(
                                                     reinterpret_cast<const char*>(input.stream + offset),
                                                     int(length)));
        model.push(input.stream + offset, length);
    });
    const QByteArray tail = closing_bytes();
    model.push(reinterpret_cast<const unsigned char*>(tail.constData()), size_t(tail.size()));
    analysis->on_serial_data_recv(port_name, QSharedPointer<QByteArray>::create(tail));
    // No event loop here: the turns a large block left are taken now.
    analysis->scan_waiting();

    {
        std::unique_lock<std::mutex> lock(got.mutex);
        if (!got.arrived.wait_for(lock, std::chrono::seconds(20),
                                  [&] { return got.frames.size() >= model.frames.size(); }))
            fail("the analyser did not emit every frame", got.frames.size());
    }
    delete analysis;

    if (got.wrong_name)
        fail("a frame came with a wrong name or a null handle", 0);
    if (got.frames.size() != model.frames.size())
        fail("the analyser emitted more frames than the model found", got.frames.size());
    for (size_t i = 0; i < got.frames.size(); ++i) {
        if (std::memcmp(&got.frames[i], &model.frames[i].record, sizeof(ZrSerialFrame)) != 0)
            fail("the analyser emitted a different frame", model.frames[i].end_offset);
    }
    g_totals.frames += model.frames.size();
    return 0;
}
