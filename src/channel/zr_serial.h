// SPDX-License-Identifier: MIT
// The port channel: owns one line (zr_line.h), chosen once from the name,
// and is composed of parts chosen once at construction: the receive stage
// of its mode (zr_receive_stage.h), the only writer into its link, and the
// reconnect schedule of its kind of line (zr_reconnect_schedule.h), which
// its one timer follows. From start() it runs on a thread it shares with
// other channels (zr_channel_threads.h).
//
// Route of a received block (raw mode without framing, or a port opened with a callback):
//   line ready_read -> on_ready_read -> stage take   channel thread: read_all into a new shared block
//   -> link push_block                               channel thread
//   -> manager's mailbox drain                       manager's thread, one queued call for all ports,
//                                                    the ports taking turns of one batch each
//   -> manager signal_data_recv or callback          manager's thread
// Route of a received message (raw mode with framing):
//   line ready_read -> on_ready_read -> stage take   channel thread: the decoder makes each whole
//                                                    message a new shared block
//   -> link push_blocks                              channel thread: a turn's messages at once; the
//                                                    rest of the read in turns queued to this thread
//                                                    (read_turn), the receive limit asked before each
//   (idle_gap: the stage's gap timer -> decoder end_message -> link push_blocks, channel thread)
//   -> link drain -> manager                         manager's thread, as for blocks; a reply goes to
//                                                    its request instead (zr_requests.h)
// Route of a received frame (frame mode without a callback):
//   line ready_read -> on_ready_read -> stage take   channel thread
//   -> analyser                                      channel thread, direct: scanned at once
//   -> frame sink -> link push_frames                channel thread; a turn's frames at once (a block
//                                                    past the turn budget goes on in turns queued to
//                                                    this thread)
//   -> manager's mailbox drain                       manager's thread, one queued call for all ports,
//                                                    the ports taking turns of one batch each
//   -> manager signal_data_recv per frame            manager's thread, a new record each
// Notices (state codes, losses, returns, errors, modem lines) go the same
// way: stage post -> link post_notice, channel thread.
//
// A frame to send: manager send() -> signal_data_send -> analyser
// on_data_send (caller's thread, direct: encoded in place before the call
// returns) -> on_send_data (channel thread, queued) -> line write.
//
// Lifetime: the channel, its line, timers and stage live on the channel
// thread and are destroyed there when the thread finishes after stop().
#ifndef ZR_SERIAL_H
#define ZR_SERIAL_H

#include "zr_ISerial.h"
#include "zr_line_names.h"
#include "zr_line_settings.h"
#include "zr_port_lease.h"
#include "zr_receive_stage.h"
#include "zr_reconnect_schedule.h"

#include <QElapsedTimer>

#include <atomic>
#include <deque>
#include <memory>

class QThread;
class QTimer;
class zr_capture_tap;
class zr_line;
class zr_port_link;

class zr_serial : public zr_ISerial
{
    Q_OBJECT
public:
    // link ties the channel to the manager: counters, and the mailbox through
    // which its reports and data reach the manager's thread.
    zr_serial(const tagSerialParam& param, const zr_port_options& options, std::shared_ptr<zr_port_link> link);
    // The same, with param.com_name already parsed (the manager's look-up).
    zr_serial(const zr_line_name& line_name, const tagSerialParam& param, const zr_port_options& options,
              std::shared_ptr<zr_port_link> link);
    ~zr_serial() override;

    void start() override;
    // Why start() found no thread to run on (the process out of descriptors
    // or threads), or empty. The channel then never runs: it is deleted on
    // the manager's thread, and a new one may try again.
    const QString& start_refusal() const { return m_start_refusal; }
    void stop() override;
    bool is_running() override;
    void set_auto_reconnect(bool on) override;
    void set_line_option(line_option option, int value) override;
    void port_listed_again() override;
    void set_options(const zr_port_options& options) override;
    void set_line_watch(bool on) override;
    void set_line_settings(const tagSerialParam& param) override;

    // Before start(): no port matches the name yet. The channel does not
    // open at first; it waits as a lost port does for auto-reconnect, and
    // reports SerialNoError, then a restore, once it opens.
    void start_waiting();
    void set_framing(const zr_framing& framing) override;

    // On the channel's thread: writes a block, or counts it dropped.
    void on_send_data(QSharedPointer<QByteArray> data_ptr_);

private:
    // Why an open is under way, if one is.
    enum class opening { none, first, reopen, quiet_reopen };

    void on_open();
    void on_ready_read();
    // One turn's share of reading; the rest waits behind the thread's other ports.
    void read_turn();
    void queue_turn();
    // The line reads while neither the receive limit nor a busy stage holds it.
    void pause_line();
    void open_line(opening why);
    void line_opened();
    void line_open_failed(const QString& reason);
    void line_lost(const QString& reason, qint64 unwritten);
    void line_open_taken_back(const QString& reason);
    zr_line_settings line_settings() const;
    // RTS as the line should have it: -1 (leave it) under hardware flow control.
    int rts_to_drive() const;
    bool line_open() const;
    QString settings_refusal(const zr_line_settings& s) const;
    // The one reconnect timer follows the schedule.
    void arm_reconnect();
    void on_reconnect_tick();
    void resume_reading();
    void apply(line_option option, int value);
    void report_error(const QString& reason);
    // Modem lines: the link's copy, and the watch.
    void start_line_watch();
    void on_lines_changed(int lines);
    void refresh_lines();
    void line_settings_changed(bool applied);

    const zr_line_name m_line_name; // the kind of line, chosen once
    // Before start() the channel is set directly; after it, by queued calls.
    bool started() const { return m_port_thread != nullptr; }

    QThread* m_port_thread = nullptr; // shared with other channels, from start()
    QString m_start_refusal;
    zr_line* m_line = nullptr; // child; null only for a name that is not well formed
    bool m_waiting = false;          // never opened yet: no port matched the name
    zr_line_settings m_settings;     // baud, parity, data and stop bits in use
    std::deque<zr_line_settings> m_settings_asked; // changes the line has not answered yet
    bool m_auto_reconn = false;      // as asked; the schedule follows from on_open
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopped{false};
    opening m_opened_as = opening::none; // what the line's last opened() answered
    opening m_opening = opening::none;
    bool m_settings_refused = false; // the line cannot be opened as asked: never opened
    bool m_read_paused = false;
    bool m_turn_queued = false;      // a read turn waits on the thread
    bool m_line_paused = false;      // as last told to the line
    int m_flow = 0;                  // line options, as last set
    int m_dtr = -1;                  // -1: left as the driver has it
    int m_rts = -1;
    bool m_watch_lines = false;
    bool m_watch_refusal_said = false; // once per start of watching
    int m_known_inputs = -1;           // input lines last put in the link, -1 unknown
    std::shared_ptr<const zr_remote_options> m_remote; // a network line's options, taken at every open
    const std::shared_ptr<zr_port_link> m_link;
    zr_port_lease m_lease;
    std::shared_ptr<zr_capture_tap> m_capture; // the name's capture tap; null for a channel used on its own
    zr_framing m_framing; // as last set; the stage applies it
    std::unique_ptr<zr_receive_stage> m_receive;

    zr_reconnect::schedule m_schedule;
    QElapsedTimer m_clock;            // the schedule's time, from on_open
    QTimer* m_reconnect_timer = nullptr;
};

#endif // ZR_SERIAL_H
