// SPDX-License-Identifier: MIT
// The frame analyser of a frame-mode channel: finds, checks and decodes the
// frames in the received byte stream, and turns frames to send into their
// 24 line bytes.
//
// It has no thread of its own: a block is scanned on the thread the
// analyser lives on (the channel's), as it is handed in. A thread serves
// many ports, so one turn scans at most a budget of bytes; the rest of a
// large block, and blocks handed in behind it, wait for a later turn,
// queued to the same thread behind whatever its other ports have ready.
// Line order holds because only that thread scans, oldest bytes first.
//
// A channel sets a frame sink, which gets all frames of a turn at once;
// without one every frame is emitted as signal_data_recv.
//
// Thread contract: on_serial_data_recv, end_stream and scan_waiting on the
// analyser's thread (it runs the later turns, so it runs an event loop, or
// calls scan_waiting); on_data_send from any thread; set_frame_sink before
// the first block; the sink runs on the analyser's thread; destroy it on
// that thread, or on any other once nothing calls in any more.
#ifndef ZR_ANALYSIS_H
#define ZR_ANALYSIS_H

#include "zr_frame_codec.h"
#include "zr_serial_manager.h"

#include <deque>
#include <functional>
#include <vector>

class zr_analysis : public QObject
{
    Q_OBJECT
public:
    // frames of one turn in line order, how many line bytes the turn took,
    // and the scanner's running totals.
    using frame_sink = std::function<void(const QString& sn, const std::vector<ZrSerialFrame>& frames,
                                          qint64 scanned, const zr_frame::scanner::counts& totals)>;

    // Line bytes one turn scans at most (a few tens of microseconds).
    static constexpr int turn_budget = 16 * 1024;

    zr_analysis();
    ~zr_analysis() override;

    void set_frame_sink(frame_sink sink);

    // The line was cut (device lost, port reopened): a frame begun before
    // this point is not completed by bytes after it.
    void end_stream();

    // Scans everything waiting now, in as many turns as it takes, for a
    // thread that runs no event loop.
    void scan_waiting();

signals:
    void signal_data_recv(const QString& sn, QSharedPointer<ZrSerialFrame> zr_data_ptr_);
    void signal_data_send(QSharedPointer<QByteArray> data_ptr_);

public slots:
    void on_serial_data_recv(const QString& sn, QSharedPointer<QByteArray> data_ptr_);
    void on_data_send(QSharedPointer<ZrSerialFrame> zr_data_ptr);

private:
    // One turn: up to turn_budget bytes of what waits, oldest first.
    void scan_turn();
    void scan(const char* bytes, int size);
    void hand_out(qint64 scanned);
    void queue_turn();

    zr_frame::scanner m_scanner;
    std::vector<ZrSerialFrame> m_frames; // one turn's worth; capacity kept between turns
    frame_sink m_sink;
    // Blocks handed in and not yet scanned whole, shared not copied; a null
    // one marks a cut. m_offset: bytes of the first one already scanned.
    std::deque<QByteArray> m_waiting;
    int m_offset = 0;
    bool m_turn_queued = false;
    QString m_sn;
};

#endif // ZR_ANALYSIS_H
