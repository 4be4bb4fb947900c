// The frame analyser of a frame-mode channel: finds, checks and decodes the
// frames in the received byte stream on a worker thread, and turns frames to
// send into their 24 line bytes.
//
// Blocks are handed in directly on the channel's thread; the worker wakes on
// them (no polling). A channel sets a frame sink, which gets all frames of a
// pass at once on the worker thread; without a sink every frame is emitted
// as signal_data_recv from the worker thread.
//
// Thread contract: on_serial_data_recv, end_stream and on_data_send from any
// thread; set_frame_sink before the first block; destroy on any thread but
// the worker's (the destructor joins it). The analyser needs no event loop.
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
    // Takes every chunk received so far; false (after waiting) only on stop.
    bool take_chunks(QVector<QByteArray>& out, QString& sn);
    void work_loop();

    zr_frame::scanner m_scanner;     // worker thread only
    frame_sink m_sink;               // set before the worker sees a block
    std::mutex m_mutex;              // guards m_chunks and m_sn
    std::condition_variable m_wake;  // new bytes, or stop
    std::atomic<bool> m_stop{false};
    QVector<QByteArray> m_chunks;    // received blocks, shared not copied; a null one marks a cut
    QString m_sn;
    std::thread* m_thread = nullptr;
};

#endif // ZR_ANALYSIS_H
