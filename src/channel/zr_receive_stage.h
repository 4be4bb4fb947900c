// SPDX-License-Identifier: MIT
// Where a channel's received bytes become what the host gets, chosen once
// at construction from the port's mode: blocks and messages in raw mode
// (a framing cuts the blocks into messages; none passes them as read),
// frames in frame mode (the frame analyser scans them). The stage is the
// only writer of data into the port's link, and the channel's notices go
// into the link through it too, so each datum has one route:
//
//   block    take() -> link push_block                 channel thread
//   message  take() -> decoder -> link push_blocks     channel thread, a turn's messages at once
//            (take_more() for the rest of a read, in later turns)
//            gap timer -> decoder end_message -> link  channel thread (idle_gap)
//   frame    take() -> analyser -> frame sink -> link push_frames
//                                                      channel thread (in turns, zr_analysis.h)
//            (with a callback the host takes the blocks: push_block, the frames only count)
//   notice   post_state / post -> link post_notice     channel thread
//
// The stage also wires the sending side of its mode (a frame is encoded
// on the caller's thread; blocks and encoded frames are written on the
// channel's), so the channel holds no branch on its mode.
//
// Thread contract: constructed with the channel; everything but the
// sending side runs on the channel's thread.
#ifndef ZR_RECEIVE_STAGE_H
#define ZR_RECEIVE_STAGE_H

#include "zr_ISerial.h"
#include "zr_line_settings.h"
#include "zr_port_link.h"

#include <QByteArray>

#include <functional>
#include <memory>

class QThread;

class zr_receive_stage
{
public:
    // Writes a payload to the line, on the channel's thread.
    using writer = std::function<void(QSharedPointer<QByteArray>)>;

    virtual ~zr_receive_stage();

    // One read's bytes; counted as received here.
    virtual void take(QByteArray bytes) = 0;
    // A turn takes a bounded share of a read: while busy() part of the last
    // read waits, and each take_more() takes the next turn's share. The
    // line is not read again before the stage is done with it.
    virtual bool busy() const { return false; }
    virtual void take_more() {}
    // The line was cut (lost, reopened): nothing begun before goes on after.
    virtual void end_stream() = 0;
    // The line opened: a stream begins.
    virtual void opened() {}
    // After the open was reported: what the stage has to say of it.
    virtual void announce() {}
    // How bytes are cut into messages from the next byte read, and the line
    // settings an idle gap derives its length from.
    virtual void set_framing(const zr_framing& framing, const zr_line_settings& settings);
    // The line took new settings.
    virtual void settings_changed(const zr_line_settings& settings);
    // Reading was held back by the receive limit, and let go again.
    virtual void held_back() {}
    virtual void resumed() {}
    // The channel moves to its thread; whatever of the stage lives on it moves too.
    virtual void move_to(QThread* thread);

    // The receive limit: whether the line must stop reading now.
    bool hold_back() { return m_link->should_pause(); }

    void post_state(SerialErrorType code);
    void post_error(const QString& reason);
    void post(zr_port_link::notice n);
    zr_port_link& link() { return *m_link; }

protected:
    zr_receive_stage(const QString& name, std::shared_ptr<zr_port_link> link);
    void count_received(qint64 bytes);

    const QString m_name;
    const std::shared_ptr<zr_port_link> m_link;
};

// channel is the owner: parent of the stage's timers, the sender of the
// payloads it wires to write.
std::unique_ptr<zr_receive_stage> zr_make_receive_stage(zr_ISerial* channel, const tagSerialParam& param,
                                                        std::shared_ptr<zr_port_link> link,
                                                        zr_receive_stage::writer write);

#endif // ZR_RECEIVE_STAGE_H
