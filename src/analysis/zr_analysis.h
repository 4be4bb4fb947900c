// SPDX-License-Identifier: MIT
// The frame analyser of a frame-mode channel: finds, checks and decodes the
// frames in the received byte stream on a worker thread, and turns frames to
// send into their 24 line bytes.
//
// Blocks are handed in directly on the channel's thread. A channel sets a
// frame sink, which gets all frames of a pass at once. With a sink, a small
// block that finds the worker idle with nothing queued is scanned at once on
// the handing thread: waking the worker costs several microseconds of CPU,
// scanning a block of a few frames well under one. Larger blocks, and blocks
// that arrive while the worker is busy, queue for the worker, which wakes on
// them (no polling); line order holds because only one side scans at a time
// and a block is scanned inline only when nothing waits ahead of it. Without
// a sink every frame is emitted as signal_data_recv from the worker thread.
//
// Thread contract: on_serial_data_recv, end_stream and on_data_send from any
// thread; set_frame_sink before the first block; the sink runs on the worker
// or on a handing thread, one pass at a time; destroy on any thread but the
// worker's and not from the sink (the destructor joins the worker and waits
// for a pass on a handing thread). The analyser needs no event loop.
#ifndef ZR_ANALYSIS_H
#define ZR_ANALYSIS_H

#include "zr_frame_codec.h"
#include "zr_serial_manager.h"

#include <QVector>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class zr_analysis : public QObject
{
    Q_OBJECT
public:
    // frames of one pass in line order, how many line bytes the pass took,
    // and the scanner's running totals.
    using frame_sink = std::function<void(const QString& sn, const std::vector<ZrSerialFrame>& frames,
                                          qint64 scanned, const zr_frame::scanner::counts& totals)>;

    zr_analysis();
    ~zr_analysis() override;

    void set_frame_sink(frame_sink sink);

    // The line was cut (device lost, port reopened): a frame begun before
    // this point is not completed by bytes after it.
    void end_stream();

    // Stops and joins the worker; nothing is emitted from it afterwards.
    void stop_worker();

signals:
    void signal_data_recv(const QString& sn, QSharedPointer<ZrSerialFrame> zr_data_ptr_);
    void signal_data_send(QSharedPointer<QByteArray> data_ptr_);

public slots:
    void on_serial_data_recv(const QString& sn, QSharedPointer<QByteArray> data_ptr_);
    void on_data_send(QSharedPointer<ZrSerialFrame> zr_data_ptr);

private:
    // Ends the worker's pass if done_pass, then takes every chunk received
    // so far; false (after waiting) only on stop.
    bool take_chunks(QVector<QByteArray>& out, QString& sn, bool done_pass);
    void work_loop();
    void scan_here(const QString& sn, const QByteArray& block);

    zr_frame::scanner m_scanner;     // only by whoever holds m_scanning
    std::vector<ZrSerialFrame> m_here_frames; // likewise; capacity kept between blocks
    frame_sink m_sink;               // set before the worker sees a block
    std::mutex m_mutex;              // guards m_chunks, m_sn and m_scanning
    std::condition_variable m_wake;  // new bytes, or stop
    std::atomic<bool> m_stop{false};
    bool m_scanning = false;         // the worker or a handing thread owns the scanner
    QVector<QByteArray> m_chunks;    // received blocks, shared not copied; a null one marks a cut
    QString m_sn;
    std::thread* m_thread = nullptr;
};

#endif // ZR_ANALYSIS_H
