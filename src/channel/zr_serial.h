// SPDX-License-Identifier: MIT
// The port channel: owns one line (zr_line.h), the reconnect policy and the
// line options; the kind of line is chosen once, from the name, at
// construction. From start() it runs on a thread it shares with other
// channels (zr_channel_threads.h).
//
// Route of a received block (raw mode, or a port opened with a callback):
//   line ready_read -> on_ready_read           channel thread: read_all into a new shared block
//   -> signal_data_recv -> link push_block     channel thread, direct
//   -> manager's mailbox drain                 manager's thread, one queued call for all ports
//   -> manager signal_data_recv or callback    manager's thread
// Route of a received frame (frame mode without a callback):
//   line ready_read -> on_ready_read           channel thread
//   -> signal_data_recv -> analyser            channel thread, direct: appended, worker woken
//   -> analyser scans, frame sink -> link push_frames
//                                              channel thread for a small block while the worker
//                                              is idle, else worker thread; a pass's frames at once
//   -> manager's mailbox drain                 manager's thread, one queued call for all ports
//   -> manager signal_data_recv per frame      manager's thread, a new record each
//
// Route of a received message (raw mode with framing):
//   line ready_read -> on_ready_read -> decoder  channel thread: each whole message a new shared block
//   -> link push_blocks                          channel thread, direct: one read's messages at once
//                                                (without a link: signal_data_recv, one by one)
//   -> link drain -> manager                     manager's thread, as for blocks; a reply goes to
//                                                its request instead (zr_requests.h)
// An idle_gap framing ends a message when m_gap_timer (channel thread)
// fires after the silence.
//
// A frame to send: manager send() -> signal_data_send -> analyser
// on_data_send (caller's thread, direct: encoded in place before the call
// returns) -> on_send_data (channel thread, queued) -> line write.
//
// Lifetime: the channel, its line, timer and analyser live on the channel
// thread and are destroyed there when the thread finishes after stop(); the
// analyser's destructor joins its worker.
#ifndef ZR_SERIAL_H
#define ZR_SERIAL_H

#include "zr_ISerial.h"
#include "zr_decoder.h"
#include "zr_line_names.h"
#include "zr_line_settings.h"
#include "zr_port_lease.h"

#include <QElapsedTimer>

#include <atomic>
#include <deque>
#include <memory>
#include <vector>

class QThread;
class QTimer;
class zr_analysis;
class zr_line;
class zr_port_link;

class zr_serial : public zr_ISerial
{
    Q_OBJECT
public:
    explicit zr_serial(const tagSerialParam& param, const zr_port_options& options = zr_port_options());
    ~zr_serial() override;

    void start() override;
    void stop() override;
    bool is_running() override;
    void set_auto_reconnect(bool on) override;
    void set_link(std::shared_ptr<zr_port_link> link) override;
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
    void on_auto_reconn();
    void open_line(opening why);
    void line_opened();
    void line_open_failed(const QString& reason);
    void line_lost(const QString& reason, qint64 unwritten);
    zr_line_settings line_settings() const;
    // RTS as the line should have it: -1 (leave it) under hardware flow control.
    int rts_to_drive() const;
    bool line_open() const;
    void quick_reconnect();
    // With auto-reconnect on, a lost port of this system is tried again at
    // once, before the timer's tick.
    void retry_after_loss();
    void resume_reading();
    void apply(line_option option, int value);
    void report_error(const QString& reason);
    // Modem lines: the link's copy, and the watch.
    void start_line_watch();
    void on_lines_changed(int lines);
    void refresh_lines();
    void line_settings_changed(bool applied);
    // Network lines: the next attempt soon after a loss or a failure, the
    // wait doubling up to the reconnect period.
    void schedule_quick_retry();
    // Messages, channel thread (before start(): the constructor's thread).
    void apply_framing(const zr_framing& framing);
    void decode(const QByteArray& bytes);
    void end_gap();
    void count_messages();
    void end_message_stream();

    const zr_line_name m_line_name; // the kind of line, chosen once
    // Before start() the channel is set directly; after it, by queued calls.
    bool started() const { return m_port_thread != nullptr; }

    QThread* m_port_thread = nullptr; // shared with other channels, from start()
    zr_line* m_line = nullptr; // child; null only for a name that is not well formed
    QTimer* m_reconn_timer = nullptr;
    QTimer* m_retry_timer = nullptr; // network lines' quick retries
    int m_retry_delay_ms = 0;
    bool m_waiting = false;          // never opened yet: no port matched the name
    zr_line_settings m_settings;     // baud, parity, data and stop bits in use
    std::deque<zr_line_settings> m_settings_asked; // changes the line has not answered yet
    bool m_auto_reconn = false;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopped{false};
    opening m_opening = opening::none;
    bool m_settings_refused = false; // the line cannot be opened as asked: never opened
    bool m_read_paused = false;
    int m_flow = 0;                  // line options, as last set
    int m_dtr = -1;                  // -1: left as the driver has it
    int m_rts = -1;
    int m_quick_retries = 0;         // reopen attempts left after a hot-plug or a loss
    int m_short_lives = 0;           // losses in a row that came soon after the open
    QElapsedTimer m_opened_clock;    // since the line last opened
    bool m_watch_lines = false;
    bool m_watch_refusal_said = false; // once per start of watching
    int m_known_inputs = -1;           // input lines last put in the link, -1 unknown
    std::shared_ptr<const zr_remote_options> m_remote; // a network line's options, taken at every open
    QSharedPointer<zr_analysis> m_analysis;
    std::shared_ptr<zr_port_link> m_link; // null for a channel used on its own
    zr_port_lease m_lease;

    // Messages: the framing as last set, its decoder (null: blocks as read),
    // the counts of decoders replaced since open, and the silence timer of
    // idle_gap.
    zr_framing m_framing;
    std::unique_ptr<zr_framers::decoder> m_decoder;
    zr_framers::counts m_replaced_counts;
    QTimer* m_gap_timer = nullptr;
    std::vector<QSharedPointer<QByteArray>> m_decoded; // one read's messages, on their way to the link
    bool m_framing_refusal_told = false;
};

#endif // ZR_SERIAL_H
