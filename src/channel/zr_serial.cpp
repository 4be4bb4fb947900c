// SPDX-License-Identifier: MIT
#include "zr_serial.h"

#include "zr_capture_tap.h"
#include "zr_channel_threads.h"
#include "zr_channel_threads_os.h"
#include "zr_line_factory.h"
#include "zr_meta_types.h"
#include "zr_port_link.h"
#include "zr_stopped_channels.h"
#include "zr_trace.h"

#include <QDebug>
#include <QSerialPort>
#include <QTimer>

namespace {
// How long a new channel waits for the previous one under its name to let
// go of the port before it tries anyway.
constexpr int hand_over_timeout_ms = 3000;

// The lines the device drives, -1 when the line cannot tell.
int input_lines(int lines)
{
    constexpr int inputs = QSerialPort::ClearToSendSignal | QSerialPort::DataSetReadySignal
                           | QSerialPort::DataCarrierDetectSignal | QSerialPort::RingIndicatorSignal;
    return lines < 0 ? -1 : lines & inputs;
}

// A line's own text for a failed open seldom says that the process ran out
// of descriptors, or what its limit is ("Insufficient resources", "Too many
// open files" from a lock file while the port's own descriptor was had):
// the note says so.
QString with_resource_note(const QString& reason)
{
    namespace os = zr_channel_threads::os;
    QString short_of = os::descriptors_short_now();
    if (short_of.isEmpty() && reason.contains(os::too_many_files_words(), Qt::CaseInsensitive))
        short_of = os::out_of_descriptors_text();
    if (short_of.isEmpty() || reason.contains(short_of))
        return reason;
    // The system's bare words say less than the note: the note alone.
    if (reason.isEmpty() || reason.compare(os::too_many_files_words(), Qt::CaseInsensitive) == 0)
        return short_of;
    return reason + QStringLiteral("; ") + short_of;
}
} // namespace

zr_serial::zr_serial(const tagSerialParam& param, const zr_port_options& options, std::shared_ptr<zr_port_link> link)
    : zr_serial(zr_parse_line_name(param.com_name), param, options, std::move(link))
{
}

zr_serial::zr_serial(const zr_line_name& line_name, const tagSerialParam& param, const zr_port_options& options,
                     std::shared_ptr<zr_port_link> link)
    : zr_ISerial(param)
    , m_line_name(line_name)
    , m_auto_reconn(options.auto_reconnect)
    , m_flow(options.flow)
    , m_dtr(options.dtr)
    , m_rts(options.rts)
    , m_watch_lines(options.watch_lines)
    , m_remote(options.remote)
    , m_link(std::move(link))
    , m_lease(param.com_name)
    , m_capture(options.capture)
    , m_framing(options.framing)
    , m_schedule(zr_retry_profile_of(m_line_name))
{
    m_settings = zr_line_settings_of(param);
    // The payloads cross threads in queued calls.
    zr_register_meta_types();
    m_receive = zr_make_receive_stage(this, param, m_link,
                                      [this](QSharedPointer<QByteArray> bytes) { on_send_data(std::move(bytes)); });
    // The link calls both on the manager's thread; they are cleared before
    // this channel goes, under the link's lock.
    m_link->set_resume([this] {
        QMetaObject::invokeMethod(this, [this] { resume_reading(); }, Qt::QueuedConnection);
    });
    m_link->set_refresh([this] {
        QMetaObject::invokeMethod(this, [this] { refresh_lines(); }, Qt::QueuedConnection);
    });
}

zr_serial::~zr_serial()
{
    m_link->set_resume(nullptr);
    m_link->set_refresh(nullptr);
    m_link->set_lines(-1);
    delete m_reconnect_timer;
    m_reconnect_timer = nullptr;
    delete m_line; // closes the line before the next channel may open the name
    m_line = nullptr;
    m_lease.release();
    m_receive.reset();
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
    m_port_thread = zr_channel_threads::take(m_port_name, &m_start_refusal);
    if (!m_port_thread)
        return;
    moveToThread(m_port_thread);
    m_receive->move_to(m_port_thread); // lives and dies with the channel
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
        if (!m_reconnect_timer)
            return;
        m_schedule.set_enabled(on, m_clock.elapsed());
        arm_reconnect();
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
        if (m_line->send_break(value) && m_capture)
            m_capture->line_break();
        return;
    }
    if (m_capture)
        m_capture->status(m_line->lines());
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
    m_receive->post_error(reason);
}

void zr_serial::on_open()
{
    m_clock.start();
    m_receive->set_framing(m_framing, m_settings);
    m_reconnect_timer = new QTimer(this);
    m_reconnect_timer->setSingleShot(true);
    // Never early: a tick before its time would find nothing due.
    m_reconnect_timer->setTimerType(Qt::PreciseTimer);
    connect(m_reconnect_timer, &QTimer::timeout, this, &zr_serial::on_reconnect_tick, Qt::DirectConnection);

    m_line = zr_make_line(m_line_name, this);
    QString refusal = m_line_name.refusal;
    if (m_line) {
        // All on this thread.
        connect(m_line, &zr_line::ready_read, this, &zr_serial::on_ready_read, Qt::DirectConnection);
        connect(m_line, &zr_line::bytes_written, this, [this](qint64 bytes) { m_link->count_written(bytes); },
                Qt::DirectConnection);
        connect(m_line, &zr_line::opened, this, &zr_serial::line_opened, Qt::DirectConnection);
        connect(m_line, &zr_line::open_failed, this, &zr_serial::line_open_failed, Qt::DirectConnection);
        connect(m_line, &zr_line::lost, this, &zr_serial::line_lost, Qt::DirectConnection);
        connect(m_line, &zr_line::open_taken_back, this, &zr_serial::line_open_taken_back, Qt::DirectConnection);
        connect(m_line, &zr_line::control_failed, this, &zr_serial::report_error, Qt::DirectConnection);
        connect(m_line, &zr_line::write_failed, this, &zr_serial::report_error, Qt::DirectConnection);
        connect(m_line, &zr_line::lines_changed, this, &zr_serial::on_lines_changed, Qt::DirectConnection);
        connect(m_line, &zr_line::settings_changed, this, &zr_serial::line_settings_changed, Qt::DirectConnection);
        refusal = settings_refusal(line_settings());
    }

    m_settings_refused = !refusal.isEmpty();
    // A line that cannot be opened as asked is never tried again.
    m_schedule.set_enabled(m_auto_reconn && !m_settings_refused, m_clock.elapsed());
    if (m_settings_refused) {
        // Reported as a first open that failed.
        m_opening = opening::first;
        line_open_failed(refusal);
    } else if (m_waiting) {
        // Nothing to open yet: the schedule, or a plug-in, tries.
        m_lease.wait_for_previous(hand_over_timeout_ms);
    } else {
        m_lease.wait_for_previous(hand_over_timeout_ms);
        m_schedule.trying();
        open_line(opening::first);
    }
    arm_reconnect();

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
    m_opened_as = m_opening;
    m_opening = opening::none;
    m_schedule.opened(m_clock.elapsed());
    arm_reconnect();
    m_settings_asked.clear();
    m_read_paused = false;
    m_receive->opened();
    pause_line(); // a line paused before a loss reads again
    m_link->count_opened(restored);
    // The lines as the port opens are no change; the watch reports from here.
    const int lines_now = m_line->lines();
    if (m_capture)
        m_capture->status(lines_now);
    m_link->set_lines(lines_now);
    m_known_inputs = input_lines(lines_now);
    if (!restored) {
        m_receive->post_state(SerialNoError);
    } else {
        if (m_waiting) {
            // The first open of a name that was waiting: as any open, then as a return.
            m_waiting = false;
            m_receive->post_state(SerialNoError);
        }
        m_receive->post({zr_port_link::notice::restored, SerialNoError, QString()});
    }
    m_receive->announce();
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
    if (m_capture)
        m_capture->lines(lines);
    m_link->set_lines(lines);
    // Only the input lines make a notice: a host's own DTR and RTS do not.
    // Lines first learnt after the open (a server's first notice) do.
    const int known = input_lines(lines);
    const bool changed = known >= 0 && known != m_known_inputs;
    m_known_inputs = known;
    if (m_watch_lines && changed)
        m_receive->post({zr_port_link::notice::lines_changed, SerialNoError, QString(), lines});
}

void zr_serial::line_open_failed(const QString& reason)
{
    const opening why = m_opening;
    ZR_TRACE(zr_trace_channel) << zr_trace::text(m_port_name) << "open failed:" << zr_trace::reason(reason);
    m_opening = opening::none;
    m_schedule.failed(m_clock.elapsed());
    arm_reconnect();
    switch (why) {
    case opening::first:
        m_receive->post_state(SerialOpenFailed);
        report_error(with_resource_note(reason));
        return;
    case opening::reopen:
        m_link->set_last_error(reason);
        QMessageLogger().warning() << "failed. - " << "zr_serial::on_auto_reconn";
        return;
    case opening::quiet_reopen:
    case opening::none:
        return;
    }
}

void zr_serial::line_lost(const QString& reason, qint64 unwritten)
{
    ZR_TRACE(zr_trace_channel) << zr_trace::text(m_port_name) << "lost:" << zr_trace::reason(reason) << unwritten << "bytes unwritten";
    m_receive->end_stream();
    m_known_inputs = -1;
    if (m_capture)
        m_capture->status(-1);
    m_link->set_lines(-1);
    m_link->count_lost_writes(unwritten);
    m_link->count_closed();
    m_link->count_lost();
    m_link->set_last_error(reason);
    m_receive->post({zr_port_link::notice::lost, SerialNoError, reason});
    m_settings_asked.clear();
    m_schedule.lost(m_clock.elapsed());
    // From the event loop, never from inside the line's own lost().
    arm_reconnect();
}

void zr_serial::line_open_taken_back(const QString& reason)
{
    // A reopen the host was told of is a loss; a first open, a failed one.
    if (m_opened_as != opening::first) {
        line_lost(reason, 0);
        return;
    }
    m_known_inputs = -1;
    if (m_capture)
        m_capture->status(-1);
    m_link->set_lines(-1);
    m_link->count_closed();
    m_settings_asked.clear();
    m_opening = opening::first;
    line_open_failed(reason);
}

void zr_serial::arm_reconnect()
{
    if (!m_reconnect_timer || m_stopped)
        return;
    const qint64 next = m_schedule.next_ms(m_clock.elapsed());
    if (next < 0)
        m_reconnect_timer->stop();
    else
        m_reconnect_timer->start(int(next));
}

void zr_serial::on_reconnect_tick()
{
    const zr_reconnect::attempt a = m_schedule.tick(m_clock.elapsed());
    if (a != zr_reconnect::attempt::none)
        open_line(a == zr_reconnect::attempt::quiet ? opening::quiet_reopen : opening::reopen);
    else
        arm_reconnect();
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
        const QString refusal = m_line ? settings_refusal(whole) : QString();
        if (!refusal.isEmpty()) {
            report_error(refusal);
            return;
        }
        if (!line_open()) {
            m_settings = asked; // the next open uses them
            m_receive->settings_changed(m_settings);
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
    if (!applied)
        return;
    m_settings = asked;
    m_receive->settings_changed(m_settings);
    if (m_capture)
        m_capture->status();
}

QString zr_serial::settings_refusal(const zr_line_settings& s) const
{
    // What no line can take, then what this kind of line cannot.
    const QString invalid = zr_invalid_line_settings(s);
    return invalid.isEmpty() ? m_line->settings_refusal(s) : invalid;
}

bool zr_serial::line_open() const
{
    return m_line && m_line->is_open();
}

void zr_serial::on_ready_read()
{
    // A queued turn reads on once the stage is done with the last read.
    if (m_read_paused || m_turn_queued)
        return;
    read_turn();
}

void zr_serial::read_turn()
{
    if (m_receive->hold_back()) {
        // The line stops reading, so the device is held back.
        m_read_paused = true;
        m_receive->held_back();
        pause_line();
        return;
    }
    if (m_receive->busy()) {
        m_receive->take_more();
    } else {
        QByteArray bytes = m_line->read_all();
        if (m_capture && !bytes.isEmpty())
            m_capture->received(bytes); // shared, not copied
        m_receive->take(std::move(bytes));
    }
    pause_line();
    // The rest, and what came meanwhile, after the thread's other ports.
    if (m_receive->busy() || m_line->bytes_available() > 0)
        queue_turn();
}

void zr_serial::pause_line()
{
    // Also while the stage is still busy with a read: the line's buffer
    // would otherwise take in whatever the device or server sends meanwhile.
    const bool paused = m_read_paused || m_receive->busy();
    if (paused == m_line_paused)
        return;
    m_line_paused = paused;
    m_line->set_reading_paused(paused);
}

void zr_serial::queue_turn()
{
    m_turn_queued = true;
    QMetaObject::invokeMethod(this, [this] {
        m_turn_queued = false;
        if (!m_read_paused && line_open())
            read_turn();
    }, Qt::QueuedConnection);
}

void zr_serial::resume_reading()
{
    if (!m_read_paused || !m_line)
        return;
    m_read_paused = false;
    m_receive->resumed();
    pause_line();
    if (!m_turn_queued && line_open() && (m_receive->busy() || m_line->bytes_available() > 0))
        read_turn();
}

void zr_serial::on_send_data(QSharedPointer<QByteArray> data_ptr_)
{
    if (!data_ptr_)
        return;
    if (!line_open() || m_line->write(*data_ptr_) < 0)
        m_link->count_dropped(data_ptr_->size());
    else if (m_capture)
        m_capture->sent(*data_ptr_);
}

void zr_serial::port_listed_again()
{
    QMetaObject::invokeMethod(this, [this] {
        m_schedule.listed_again(m_clock.elapsed());
        arm_reconnect();
    }, Qt::QueuedConnection);
}

void zr_serial::set_framing(const zr_framing& framing)
{
    // Before start() nothing runs on the channel's thread yet: on_open applies it.
    if (!started()) {
        m_framing = framing;
        return;
    }
    QMetaObject::invokeMethod(this, [this, framing] {
        m_framing = framing;
        m_receive->set_framing(framing, m_settings);
    }, Qt::QueuedConnection);
}
