// SPDX-License-Identifier: MIT
#include "zr_serial.h"

#include "zr_analysis.h"
#include "zr_channel_threads.h"
#include "zr_framing.h"
#include "zr_line_factory.h"
#include "zr_meta_types.h"
#include "zr_port_link.h"
#include "zr_stopped_channels.h"
#include "zr_trace.h"

#include <QDateTime>
#include <QDebug>
#include <QSerialPort>
#include <QTimer>

#include <algorithm>

namespace {
constexpr int reconnect_interval_ms = 5000;
// How long a new channel waits for the previous one under its name to let
// go of the port before it tries anyway.
constexpr int hand_over_timeout_ms = 3000;
// After a hot-plug the node may not be usable at once (a bind mount, udev
// still setting permissions): a few quick attempts before the timer's.
constexpr int quick_retries = 8;
constexpr int quick_retry_ms = 60;

// The lines the device drives, -1 when the line cannot tell.
int input_lines(int lines)
{
    constexpr int inputs = QSerialPort::ClearToSendSignal | QSerialPort::DataSetReadySignal
                           | QSerialPort::DataCarrierDetectSignal | QSerialPort::RingIndicatorSignal;
    return lines < 0 ? -1 : lines & inputs;
}
// A device unplugged and back within one listing shows the watch no
// change, so a loss itself starts the quick attempts. A line lost again
// this soon after it came back waits longer each time, up to
// flap_delay_max_ms, so a port that fails as soon as it opens cannot spin.
constexpr int short_lived_ms = 1000;
constexpr int flap_delay_max_ms = 1000;
// A network port's first retry after a loss or a failed open; the wait
// doubles up to the reconnect period.
constexpr int network_first_retry_ms = 100;
} // namespace

zr_serial::zr_serial(const tagSerialParam& param, const zr_port_options& options)
    : zr_ISerial(param)
    , m_line_name(zr_parse_line_name(param.com_name))
    , m_auto_reconn(options.auto_reconnect)
    , m_flow(options.flow)
    , m_dtr(options.dtr)
    , m_rts(options.rts)
    , m_watch_lines(options.watch_lines)
    , m_remote(options.remote)
    , m_lease(param.com_name)
    , m_framing(options.framing)
{
    m_settings = zr_line_settings_of(param);
    // The payloads cross threads in queued calls.
    zr_register_meta_types();

    using block = QSharedPointer<QByteArray>;
    using frame = QSharedPointer<ZrSerialFrame>;
    if (m_param.raw_mode != 0) {
        // Emitted on the caller's thread, written on this channel's.
        connect(this, qOverload<block>(&zr_ISerial::signal_data_send), this, &zr_serial::on_send_data,
                Qt::QueuedConnection);
        return;
    }
    m_analysis = QSharedPointer<zr_analysis>::create(); // moves with the channel at start()
    // Encoded block: emitted on the sender's thread, written on the channel's.
    connect(m_analysis.data(), &zr_analysis::signal_data_send, this, &zr_serial::on_send_data,
            Qt::QueuedConnection);
    // Received block: channel thread; the analyser scans a small one there, or queues it for its worker.
    connect(this, qOverload<const QString&, block>(&zr_ISerial::signal_data_recv), m_analysis.data(),
            &zr_analysis::on_serial_data_recv, Qt::DirectConnection);
    // Frame to send: encoded on the caller's thread before the emission returns.
    connect(this, qOverload<frame>(&zr_ISerial::signal_data_send), m_analysis.data(), &zr_analysis::on_data_send,
            Qt::DirectConnection);
    // Decoded frames of a channel used without a link: worker thread, relayed as they come.
    connect(m_analysis.data(), &zr_analysis::signal_data_recv, this,
            qOverload<const QString&, frame>(&zr_ISerial::signal_data_recv), Qt::DirectConnection);
}

zr_serial::~zr_serial()
{
    if (m_link) {
        m_link->set_resume(nullptr);
        m_link->set_refresh(nullptr);
        m_link->set_lines(-1);
    }
    if (m_reconn_timer) {
        m_reconn_timer->stop();
        m_reconn_timer->deleteLater();
        m_reconn_timer = nullptr;
    }
    delete m_line; // closes the line before the next channel may open the name
    m_line = nullptr;
    m_lease.release();
    m_analysis.reset();
    if (m_port_thread)
        zr_channel_threads::give_back(m_port_thread, m_port_name);
}

void zr_serial::start()
{
    if (m_port_thread || m_stopped)
        return;
    // Calls before this one set the channel directly, so nothing of it is
    // queued yet: on_open comes first, after whatever the thread has queued
    // before (a stopped channel of the same name letting go of the port).
    m_port_thread = zr_channel_threads::take(m_port_name);
    moveToThread(m_port_thread);
    if (m_analysis)
        m_analysis->moveToThread(m_port_thread); // lives and dies with the channel
    QMetaObject::invokeMethod(this, [this] { on_open(); }, Qt::QueuedConnection);
}

void zr_serial::stop()
{
    if (m_stopped.exchange(true))
        return;
    m_running = false;
    if (m_port_thread)
        zr_stopped_channels::track(m_port_thread);
    // Once this is queued the channel may be deleted on its thread at any
    // moment: nothing of this object may be touched after it.
    deleteLater();
}

bool zr_serial::is_running()
{
    return m_running;
}

void zr_serial::set_auto_reconnect(bool on)
{
    // Before start() nothing runs on the channel's thread yet: on_open applies it.
    if (!started()) {
        m_auto_reconn = on;
        return;
    }
    QMetaObject::invokeMethod(this, [this, on] {
        m_auto_reconn = on;
        if (!m_reconn_timer)
            return;
        if (!on)
            m_reconn_timer->stop();
        else if (!m_reconn_timer->isActive())
            m_reconn_timer->start(reconnect_interval_ms);
    }, Qt::QueuedConnection);
}

void zr_serial::set_options(const zr_port_options& options)
{
    // Before start() nothing runs on the channel's thread yet.
    if (!started()) {
        m_auto_reconn = options.auto_reconnect;
        m_flow = options.flow;
        m_dtr = options.dtr;
        m_rts = options.rts;
        m_watch_lines = options.watch_lines;
        m_remote = options.remote;
        return;
    }
    set_auto_reconnect(options.auto_reconnect);
    set_line_watch(options.watch_lines);
    QMetaObject::invokeMethod(this, [this, options] {
        m_remote = options.remote;
        if (options.flow != m_flow)
            apply(line_option::flow, options.flow);
        if (options.dtr >= 0 && options.dtr != m_dtr)
            apply(line_option::dtr, options.dtr);
        if (options.rts >= 0 && options.rts != m_rts)
            apply(line_option::rts, options.rts);
    }, Qt::QueuedConnection);
}

void zr_serial::set_link(std::shared_ptr<zr_port_link> link)
{
    m_link = std::move(link);
    zr_port_link* raw_link = m_link.get();
    // The link calls it on the manager's thread; it is cleared before this
    // channel goes, under the link's lock.
    m_link->set_resume([this] {
        QMetaObject::invokeMethod(this, [this] { resume_reading(); }, Qt::QueuedConnection);
    });
    // Asked on the manager's thread, read on this one.
    m_link->set_refresh([this] {
        QMetaObject::invokeMethod(this, [this] { refresh_lines(); }, Qt::QueuedConnection);
    });
    if (!m_analysis)
        return;
    const bool frames_for_host = m_link->data_route() == zr_port_link::route::frame_signal;
    m_analysis->set_frame_sink([raw_link, frames_for_host](const QString&, const std::vector<ZrSerialFrame>& frames,
                                                            qint64 scanned, const zr_frame::scanner::counts& totals) {
        raw_link->count_frames(totals);
        // With a callback the host takes the blocks; the frames only count.
        if (frames_for_host)
            raw_link->push_frames(frames.data(), frames.size(), scanned);
    });
}

void zr_serial::set_line_option(line_option option, int value)
{
    // Before start() the thread is not running yet: set directly, on_open applies it.
    if (!started() && option != line_option::break_ms) {
        apply(option, value);
        return;
    }
    QMetaObject::invokeMethod(this, [this, option, value] { apply(option, value); }, Qt::QueuedConnection);
}

void zr_serial::apply(line_option option, int value)
{
    switch (option) {
    case line_option::flow: m_flow = value; break;
    case line_option::dtr: m_dtr = value; break;
    case line_option::rts: m_rts = value; break;
    case line_option::break_ms: break;
    }
    // Closed, the values wait for the next open; a refusal comes as control_failed.
    if (!line_open()) {
        if (option == line_option::break_ms)
            report_error(QStringLiteral("break: the port is not open"));
        return;
    }
    switch (option) {
    case line_option::flow:
        // Leaving hardware flow control hands RTS back to its setting.
        if (m_line->set_flow(value) && rts_to_drive() >= 0 && line_open())
            m_line->set_rts(rts_to_drive() != 0);
        break;
    case line_option::dtr:
        m_line->set_dtr(value != 0);
        break;
    case line_option::rts:
        if (rts_to_drive() >= 0)
            m_line->set_rts(value != 0);
        break;
    case line_option::break_ms:
        m_line->send_break(value);
        return;
    }
    refresh_lines(); // DTR and RTS as now driven
}

int zr_serial::rts_to_drive() const
{
    // Hardware flow control drives RTS itself; the setting waits for it to end.
    return m_flow == QSerialPort::HardwareControl ? -1 : m_rts;
}

zr_line_settings zr_serial::line_settings() const
{
    zr_line_settings s = m_settings;
    s.flow_control = m_flow;
    s.dtr = m_dtr;
    s.rts = rts_to_drive();
    s.remote = m_remote;
    return s;
}

void zr_serial::report_error(const QString& reason)
{
    if (!m_link)
        return;
    m_link->set_last_error(reason);
    m_link->post_notice({zr_port_link::notice::error, SerialNoError, reason});
}

void zr_serial::on_open()
{
    apply_framing(m_framing);
    m_reconn_timer = new QTimer(this);
    connect(m_reconn_timer, &QTimer::timeout, this, &zr_serial::on_auto_reconn, Qt::DirectConnection);
    m_retry_timer = new QTimer(this);
    m_retry_timer->setSingleShot(true);
    connect(m_retry_timer, &QTimer::timeout, this, &zr_serial::on_auto_reconn, Qt::DirectConnection);
    m_retry_delay_ms = network_first_retry_ms;

    m_line = zr_make_line(m_line_name, this);
    QString refusal = m_line_name.refusal;
    if (m_line) {
        // All on this thread.
        connect(m_line, &zr_line::ready_read, this, &zr_serial::on_ready_read, Qt::DirectConnection);
        connect(m_line, &zr_line::bytes_written, this, [this](qint64 bytes) {
            if (m_link)
                m_link->count_written(bytes);
        }, Qt::DirectConnection);
        connect(m_line, &zr_line::opened, this, &zr_serial::line_opened, Qt::DirectConnection);
        connect(m_line, &zr_line::open_failed, this, &zr_serial::line_open_failed, Qt::DirectConnection);
        connect(m_line, &zr_line::lost, this, &zr_serial::line_lost, Qt::DirectConnection);
        connect(m_line, &zr_line::control_failed, this, &zr_serial::report_error, Qt::DirectConnection);
        connect(m_line, &zr_line::write_failed, this, &zr_serial::report_error, Qt::DirectConnection);
        connect(m_line, &zr_line::lines_changed, this, &zr_serial::on_lines_changed, Qt::DirectConnection);
        connect(m_line, &zr_line::settings_changed, this, &zr_serial::line_settings_changed, Qt::DirectConnection);
        refusal = m_line->settings_refusal(line_settings());
    }

    m_settings_refused = !refusal.isEmpty();
    if (m_settings_refused) {
        // Reported as a first open that failed; never tried again.
        m_opening = opening::first;
        line_open_failed(refusal);
    } else if (m_waiting) {
        // Nothing to open yet: the timer, or a plug-in, tries.
        m_lease.wait_for_previous(hand_over_timeout_ms);
    } else {
        m_lease.wait_for_previous(hand_over_timeout_ms);
        open_line(opening::first);
    }
    if (m_auto_reconn && !m_reconn_timer->isActive())
        m_reconn_timer->start(reconnect_interval_ms);

    // A stop() that came first wins, whichever order the two stores land in.
    m_running = true;
    if (m_stopped)
        m_running = false;
}

void zr_serial::open_line(opening why)
{
    m_opening = why;
    ZR_TRACE(zr_trace_channel) << zr_trace::text(m_port_name) << (why == opening::first ? "open" : "reconnect attempt");
    m_line->open(line_settings()); // the outcome may come before this returns
}

void zr_serial::line_opened()
{
    const bool restored = m_opening != opening::first;
    ZR_TRACE(zr_trace_channel) << zr_trace::text(m_port_name) << (restored ? "opened again" : "opened");
    m_opening = opening::none;
    m_quick_retries = 0;
    m_retry_delay_ms = network_first_retry_ms;
    if (m_retry_timer)
        m_retry_timer->stop();
    m_settings_asked.clear();
    m_read_paused = false;
    m_opened_clock.start();
    if (m_analysis)
        m_analysis->end_stream(); // a frame cut by a loss is not completed by the return
    if (m_link)
        m_link->count_opened(restored);
    end_message_stream();
    // The lines as the port opens are no change; the watch reports from here.
    const int lines_now = m_line->lines();
    if (m_link)
        m_link->set_lines(lines_now);
    m_known_inputs = input_lines(lines_now);
    if (!restored) {
        emit signal_state_changed(m_port_name, SerialNoError);
    } else {
        if (m_waiting) {
            // The first open of a name that was waiting: as any open, then as a return.
            m_waiting = false;
            emit signal_state_changed(m_port_name, SerialNoError);
        }
        if (m_link)
            m_link->post_notice({zr_port_link::notice::restored, SerialNoError, QString()});
    }
    if (m_param.raw_mode == 0 && m_framing.kind != zr_framing_kind::none && !m_framing_refusal_told) {
        m_framing_refusal_told = true;
        report_error(QStringLiteral("framing is not applied: the port is open in frame mode"));
    }
    if (m_watch_lines && line_open())
        start_line_watch();
}

void zr_serial::set_line_watch(bool on)
{
    if (!started()) {
        m_watch_lines = on;
        return;
    }
    QMetaObject::invokeMethod(this, [this, on] {
        if (on == m_watch_lines)
            return;
        m_watch_lines = on;
        m_watch_refusal_said = false;
        if (!line_open())
            return;
        if (on)
            start_line_watch();
        else
            m_line->watch_lines(false);
    }, Qt::QueuedConnection);
}

void zr_serial::start_line_watch()
{
    const QString refusal = m_line->watch_lines(true);
    if (!refusal.isEmpty() && !m_watch_refusal_said) {
        m_watch_refusal_said = true; // not again at every reopen
        report_error(refusal);
    }
}

void zr_serial::refresh_lines()
{
    on_lines_changed(line_open() ? m_line->lines() : -1);
}

void zr_serial::on_lines_changed(int lines)
{
    if (!m_link)
        return;
    m_link->set_lines(lines);
    // Only the input lines make a notice: a host's own DTR and RTS do not.
    // Lines first learnt after the open (a server's first notice) do.
    const int known = input_lines(lines);
    const bool changed = known >= 0 && known != m_known_inputs;
    m_known_inputs = known;
    if (m_watch_lines && changed)
        m_link->post_notice({zr_port_link::notice::lines_changed, SerialNoError, QString(), lines});
}

void zr_serial::line_open_failed(const QString& reason)
{
    const opening why = m_opening;
    ZR_TRACE(zr_trace_channel) << zr_trace::text(m_port_name) << "open failed:" << zr_trace::reason(reason);
    m_opening = opening::none;
    switch (why) {
    case opening::first:
        emit signal_state_changed(m_port_name, SerialOpenFailed);
        report_error(reason);
        schedule_quick_retry();
        return;
    case opening::reopen:
        if (m_link)
            m_link->set_last_error(reason);
        QMessageLogger().warning() << "failed. - " << "zr_serial::on_auto_reconn";
        schedule_quick_retry();
        return;
    case opening::quiet_reopen:
        QTimer::singleShot(quick_retry_ms, this, [this] { quick_reconnect(); });
        return;
    case opening::none:
        return;
    }
}

void zr_serial::line_lost(const QString& reason, qint64 unwritten)
{
    ZR_TRACE(zr_trace_channel) << zr_trace::text(m_port_name) << "lost:" << zr_trace::reason(reason) << unwritten << "bytes unwritten";
    if (m_analysis)
        m_analysis->end_stream();
    end_message_stream();
    m_known_inputs = -1;
    if (m_link) {
        m_link->set_lines(-1);
        m_link->count_lost_writes(unwritten);
        m_link->count_closed();
        m_link->count_lost();
        m_link->set_last_error(reason);
        m_link->post_notice({zr_port_link::notice::lost, SerialNoError, reason});
    }
    m_settings_asked.clear();
    retry_after_loss();
    schedule_quick_retry();
}

void zr_serial::retry_after_loss()
{
    if (!m_auto_reconn || !m_line_name.local() || m_settings_refused)
        return;
    const bool short_lived = m_opened_clock.isValid() && m_opened_clock.elapsed() < short_lived_ms;
    m_short_lives = short_lived ? m_short_lives + 1 : 0;
    const int delay = m_short_lives == 0 ? 0 : qMin(flap_delay_max_ms, quick_retry_ms << qMin(m_short_lives - 1, 5));
    m_quick_retries = quick_retries;
    // From the event loop, never from inside the line's own lost().
    QTimer::singleShot(delay, this, [this] { quick_reconnect(); });
}

void zr_serial::schedule_quick_retry()
{
    if (!m_line_name.network() || !m_auto_reconn || m_settings_refused || m_stopped || !m_retry_timer)
        return;
    m_retry_timer->start(m_retry_delay_ms);
    m_retry_delay_ms = std::min(2 * m_retry_delay_ms, reconnect_interval_ms);
}

void zr_serial::start_waiting()
{
    m_waiting = true;
}

void zr_serial::set_line_settings(const tagSerialParam& param)
{
    const zr_line_settings given = zr_line_settings_of(param);
    QMetaObject::invokeMethod(this, [this, given] {
        zr_line_settings asked = m_settings;
        asked.baud_rate = given.baud_rate;
        asked.parity = given.parity;
        asked.data_bits = given.data_bits;
        asked.stop_bits = given.stop_bits;
        zr_line_settings whole = line_settings();
        whole.baud_rate = asked.baud_rate;
        whole.parity = asked.parity;
        whole.data_bits = asked.data_bits;
        whole.stop_bits = asked.stop_bits;
        // What this kind of line cannot take is refused before it is tried.
        const QString refusal = m_line ? m_line->settings_refusal(whole) : QString();
        if (!refusal.isEmpty()) {
            report_error(refusal);
            return;
        }
        if (!line_open()) {
            m_settings = asked; // the next open uses them
            return;
        }
        // Answered by settings_changed, at once or once the server replied.
        m_settings_asked.push_back(asked);
        m_line->change_settings(whole);
    }, Qt::QueuedConnection);
}

void zr_serial::line_settings_changed(bool applied)
{
    if (m_settings_asked.empty())
        return;
    const zr_line_settings asked = m_settings_asked.front();
    m_settings_asked.pop_front();
    if (applied)
        m_settings = asked;
}

bool zr_serial::line_open() const
{
    return m_line && m_line->is_open();
}

void zr_serial::on_ready_read()
{
    if (m_read_paused)
        return;
    if (m_link && m_link->should_pause()) {
        // The line stops reading, so the device is held back.
        m_read_paused = true;
        m_line->set_reading_paused(true);
        return;
    }
    QByteArray bytes = m_line->read_all();
    if (bytes.isEmpty() && m_link)
        return;
    if (m_link)
        m_link->count_received(bytes.size(), QDateTime::currentMSecsSinceEpoch());
    if (m_decoder) {
        decode(bytes);
        return;
    }
    if (m_link) {
        if (m_link->data_route() == zr_port_link::route::frame_signal)
            m_link->add_waiting(bytes.size()); // until the analyser has scanned it
    }
    auto block = QSharedPointer<QByteArray>::create(std::move(bytes));
    emit signal_data_recv(m_port_name, block);
}

void zr_serial::resume_reading()
{
    if (!m_read_paused || !m_line)
        return;
    m_read_paused = false;
    m_line->set_reading_paused(false);
    if (m_gap_timer && m_framing.kind == zr_framing_kind::idle_gap)
        m_gap_timer->start();
    if (m_line->bytes_available() > 0)
        on_ready_read();
}

void zr_serial::on_send_data(QSharedPointer<QByteArray> data_ptr_)
{
    if (!data_ptr_)
        return;
    if ((!line_open() || m_line->write(*data_ptr_) < 0) && m_link)
        m_link->count_dropped(data_ptr_->size());
}

void zr_serial::on_auto_reconn()
{
    if (!m_line || m_settings_refused || m_opening != opening::none || m_line->is_open())
        return;
    open_line(opening::reopen);
}

void zr_serial::port_listed_again()
{
    QMetaObject::invokeMethod(this, [this] {
        m_quick_retries = quick_retries;
        quick_reconnect();
    }, Qt::QueuedConnection);
}

void zr_serial::quick_reconnect()
{
    if (!m_auto_reconn || !m_line || m_settings_refused || m_quick_retries <= 0)
        return;
    --m_quick_retries;
    // Still open: the loss may not have been handled yet; look again shortly.
    if (m_line->is_open() || m_opening != opening::none) {
        QTimer::singleShot(quick_retry_ms, this, [this] { quick_reconnect(); });
        return;
    }
    open_line(opening::quiet_reopen);
}

void zr_serial::set_framing(const zr_framing& framing)
{
    // Before start() nothing runs on the channel's thread yet: on_open applies it.
    if (!started()) {
        m_framing = framing;
        return;
    }
    QMetaObject::invokeMethod(this, [this, framing] { apply_framing(framing); }, Qt::QueuedConnection);
}

void zr_serial::apply_framing(const zr_framing& framing)
{
    m_framing = framing;
    // Frames are cut by the frame codec; line_opened says the framing is not used.
    if (m_param.raw_mode == 0)
        return;
    if (m_decoder) {
        // The new framing starts at the next byte read: the old one's
        // partial message is dropped, its bytes counted as skipped.
        m_decoder->end_stream();
        const zr_framers::counts& old = m_decoder->totals();
        m_replaced_counts.messages += old.messages;
        m_replaced_counts.dropped += old.dropped;
        m_replaced_counts.skipped += old.skipped;
        m_replaced_counts.message_bytes += old.message_bytes;
    }
    m_decoder = zr_framers::make_decoder(framing);
    if (m_gap_timer)
        m_gap_timer->stop();
    if (m_decoder && framing.kind == zr_framing_kind::idle_gap) {
        if (!m_gap_timer) {
            m_gap_timer = new QTimer(this);
            m_gap_timer->setSingleShot(true);
            m_gap_timer->setTimerType(Qt::PreciseTimer);
            connect(m_gap_timer, &QTimer::timeout, this, &zr_serial::end_gap, Qt::DirectConnection);
        }
        const int gap_us = framing.gap_us > 0
            ? framing.gap_us
            : zr_framers::idle_gap_default_us(m_param.baud_rate, m_param.data_bits, m_param.parity,
                                              m_param.stop_bits);
        // Timers count whole milliseconds: a gap is never cut short.
        m_gap_timer->setInterval(std::max(1, int((qint64(gap_us) + 999) / 1000)));
    }
    count_messages();
}

void zr_serial::decode(const QByteArray& bytes)
{
    m_decoder->feed(bytes.constData(), bytes.size(), [this](QByteArray&& message) {
        m_decoded.push_back(QSharedPointer<QByteArray>::create(std::move(message)));
    });
    // A read's messages go to the mailbox at once (without a link, one by one on the signal).
    if (m_link && m_link->data_route() != zr_port_link::route::frame_signal) {
        if (!m_decoded.empty())
            m_link->push_blocks(m_decoded);
    } else {
        for (QSharedPointer<QByteArray>& message : m_decoded)
            emit signal_data_recv(m_port_name, std::move(message));
        m_decoded.clear();
    }
    count_messages();
    // Every byte restarts the silence, a dropped message's too.
    if (m_gap_timer && m_framing.kind == zr_framing_kind::idle_gap)
        m_gap_timer->start();
}

void zr_serial::end_gap()
{
    // Held back by the receive limit, the line is not silent: bytes wait
    // unread. resume_reading() times the silence afresh.
    if (!m_decoder || m_read_paused)
        return;
    m_decoder->end_message([this](QByteArray&& message) {
        emit signal_data_recv(m_port_name, QSharedPointer<QByteArray>::create(std::move(message)));
    });
    count_messages();
}

void zr_serial::end_message_stream()
{
    if (m_gap_timer)
        m_gap_timer->stop();
    if (!m_decoder)
        return;
    m_decoder->end_stream();
    count_messages();
}

void zr_serial::count_messages()
{
    if (!m_link)
        return;
    const zr_framers::counts current = m_decoder ? m_decoder->totals() : zr_framers::counts();
    m_link->count_message_totals(m_replaced_counts.messages + current.messages,
                                 m_replaced_counts.dropped + current.dropped,
                                 m_replaced_counts.skipped + current.skipped);
}
