// SPDX-License-Identifier: MIT
#include "zr_remote_line.h"

#include "zr_line_transport.h"
#include "zr_raw_session.h"
#include "zr_trace.h"

#include <QStringList>
#include <QTcpSocket>

#include <algorithm>

using namespace zr_rfc2217;

namespace {

// While reading is paused, the socket keeps at most this much; the kernel
// and the server the rest.
constexpr qint64 paused_read_buffer = 1;

// Takes QSerialPort's parity numbers, which have no 1; a number without a name is shown as it is.
QString parity_text(int qt_parity)
{
    switch (qt_parity) {
    case 0: return QStringLiteral("none");
    case 2: return QStringLiteral("even");
    case 3: return QStringLiteral("odd");
    case 4: return QStringLiteral("space");
    case 5: return QStringLiteral("mark");
    default: return QString::number(qt_parity);
    }
}

QString setting_name(quint8 command)
{
    switch (command) {
    case set_baudrate: return QStringLiteral("baud rate");
    case set_datasize: return QStringLiteral("data bits");
    case set_parity: return QStringLiteral("parity");
    case set_stopsize: return QStringLiteral("stop bits");
    case set_control: return QStringLiteral("flow control");
    default: return QStringLiteral("setting %1").arg(command);
    }
}

QString wire_text(quint8 command, quint32 wire)
{
    if (command == set_parity)
        return parity_text(parity_from_wire(quint8(wire)));
    if (command == set_stopsize && wire == 3)
        return QStringLiteral("1.5");
    return QString::number(wire);
}

// Flow control, break, DTR and RTS all travel as values of the one set_control command, so the
// value alone tells what was asked or answered.
QString control_text(quint8 v)
{
    switch (v) {
    case flow_none: return QStringLiteral("no flow control");
    case flow_xonxoff: return QStringLiteral("software flow control");
    case flow_hardware: return QStringLiteral("hardware flow control");
    case break_on: return QStringLiteral("break on");
    case break_off: return QStringLiteral("break off");
    case dtr_on: return QStringLiteral("DTR on");
    case dtr_off: return QStringLiteral("DTR off");
    case rts_on: return QStringLiteral("RTS on");
    case rts_off: return QStringLiteral("RTS off");
    default: return QString::number(v);
    }
}

using pump_maker = std::unique_ptr<byte_pump> (*)();

std::unique_ptr<byte_pump> make_rfc2217() { return std::make_unique<session>(); }
std::unique_ptr<byte_pump> make_raw() { return std::make_unique<zr_raw_session>(); }

} // namespace

zr_remote_line::zr_remote_line(kind k, const QString& host, quint16 port, QObject* parent)
    : zr_remote_line(k, security::plain, host, port, parent)
{
}

zr_remote_line::zr_remote_line(kind k, security sec, const QString& host, quint16 port, QObject* parent)
    : zr_line(parent)
    , m_make_pump(k == kind::rfc2217 ? make_rfc2217 : make_raw)
    , m_host(host)
    , m_port(port)
    , m_transport(zr_line_transport::make(sec == security::tls, this))
    , m_socket(m_transport->socket())
    , m_pump(m_make_pump())
{
    m_open_timer.setSingleShot(true);
    m_grace_timer.setSingleShot(true);
    m_control_timer.setSingleShot(true);
    m_break_timer.setSingleShot(true);
    m_clock.start();
    // All on this object's thread: direct calls.
    connect(&m_open_timer, &QTimer::timeout, this, &zr_remote_line::on_open_timeout, Qt::DirectConnection);
    connect(&m_grace_timer, &QTimer::timeout, this, &zr_remote_line::on_grace_timeout, Qt::DirectConnection);
    connect(&m_control_timer, &QTimer::timeout, this, &zr_remote_line::on_control_timeout,
            Qt::DirectConnection);
    connect(&m_break_timer, &QTimer::timeout, this,
            [this] { send_control(break_off, QStringLiteral("break off")); }, Qt::DirectConnection);
    m_transport->on_ready(this, [this] { on_connected(); });
    connect(m_socket, &QTcpSocket::readyRead, this, &zr_remote_line::on_ready_read, Qt::DirectConnection);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &zr_remote_line::on_socket_written,
            Qt::DirectConnection);
    connect(m_socket, &QTcpSocket::disconnected, this, &zr_remote_line::on_disconnected,
            Qt::DirectConnection);
#if QT_VERSION >= QT_VERSION_CHECK(5, 15, 0)
    connect(m_socket, &QTcpSocket::errorOccurred, this, &zr_remote_line::on_socket_error,
            Qt::DirectConnection);
#else
    connect(m_socket, QOverload<QAbstractSocket::SocketError>::of(&QAbstractSocket::error), this,
            &zr_remote_line::on_socket_error, Qt::DirectConnection);
#endif
}

zr_remote_line::~zr_remote_line()
{
    // Set before abort(), so that a disconnected() raised by it finds a closed line and emits
    // nothing from a half-destroyed object.
    m_state = state::closed;
    m_socket->abort();
}

QString zr_remote_line::address() const
{
    // A colon in the host means an IPv6 address, which needs brackets to keep the port apart:
    // "::1" with port 4000 becomes "[::1]:4000".
    return m_host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]:%2").arg(m_host).arg(m_port)
                                             : QStringLiteral("%1:%2").arg(m_host).arg(m_port);
}

QString zr_remote_line::settings_refusal(const settings& s) const
{
    // The shared check passed; only a flow control with no wire value is left.
    if (flow_to_wire(s.flow_control) == 0)
        return QStringLiteral("invalid flow control %1").arg(s.flow_control);
    return {};
}

void zr_remote_line::open(const settings& s, int timeout_ms)
{
    reset();
    m_rx.clear();
    m_requested = s;
    m_acked = settings();
    m_timeout_ms = timeout_ms;
    m_line_state = -1;
    m_modem_state = -1;
    // A server opens its device with DTR and RTS on, as a terminal does.
    m_dtr_driven = 1;
    m_rts_driven = 1;
    m_state = state::connecting;
    m_open_timer.start(timeout_ms);
    m_connect_clock.start();
    ZR_TRACE(zr_trace_remote) << "connecting to" << zr_trace::text(address());
    QString why;
    if (!m_transport->connect_to(m_host, m_port, s.remote.get(), &why))
        fail_open(QStringLiteral("%1: %2").arg(address(), why));
}

void zr_remote_line::close()
{
    reset();
    m_rx.clear();
}

void zr_remote_line::reset()
{
    // Closed first, so the socket's own signals during abort() are ignored.
    m_state = state::closed;
    ++m_generation;
    m_open_timer.stop();
    m_grace_timer.stop();
    m_control_timer.stop();
    m_break_timer.stop();
    m_socket->abort();
    m_transport->reset();
    m_pump = m_make_pump();
    m_settings_sent = false;
    m_server_answered = false;
    m_unsure = false;
    m_acks.clear();
    m_changes.clear();
    m_change_acks.clear();
    m_controls.clear();
    m_chunks.clear();
    m_data_pending = 0;
    m_replies_pending = 0;
    m_in_write = 0;
    m_reading_paused = false;
    m_socket->setReadBufferSize(0);
}

// The signal comes last, when the line is already closed, so a slot may call open() again at once.
// For the same reason callers must return afterwards without touching the connection's state.
void zr_remote_line::fail_open(const QString& reason)
{
    reset();
    m_rx.clear(); // whatever came before is the server's, not the device's
    emit open_failed(reason);
}

void zr_remote_line::drop(const QString& reason)
{
    // The write under way fails as a whole; the rest goes with the line.
    const qint64 unwritten = m_data_pending - m_in_write;
    // The count above is taken first because reset() zeroes both of its parts. With 100 bytes
    // pending, 30 of them from the write under way, lost() reports 70 and write() answers -1 for
    // the 30.
    reset();
    emit lost(reason, unwritten);
}

void zr_remote_line::set_reading_paused(bool paused)
{
    if (paused == m_reading_paused || m_state == state::closed)
        return;
    m_reading_paused = paused;
    // With the buffer full, Qt stops taking bytes from the kernel, and TCP's own flow control then
    // holds the server back.
    m_socket->setReadBufferSize(paused ? paused_read_buffer : 0);
    if (paused || m_socket->bytesAvailable() == 0)
        return;
    // What the socket held while paused raises no readyRead of its own.
    const quint64 generation = m_generation;
    // Queued, so ready_read() is not emitted from inside the caller's own call. By the time it
    // runs the line may belong to another connection, or be paused again, which on_ready_read()
    // checks itself.
    QMetaObject::invokeMethod(this, [this, generation] {
        if (generation == m_generation)
            on_ready_read();
    }, Qt::QueuedConnection);
}

void zr_remote_line::become_open()
{
    // While unsure the open timer stays: it ends a watch that holds what
    // might still become a refusal.
    if (!m_unsure)
        m_open_timer.stop();
    m_state = state::open;
    const quint64 generation = m_generation;
    emit opened();
    if (generation == m_generation && !m_unsure && !m_rx.isEmpty())
        emit ready_read();
}

void zr_remote_line::on_connected()
{
    if (m_state != state::connecting)
        return;
    // Small blocks both ways: latency matters more than packet count.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_state = state::negotiating;
    m_pump->start();
    flush_session(0);
    handle_replies();
}

void zr_remote_line::settings_agreed()
{
    m_acked = m_requested;
    if (m_server_answered) {
        become_open();
        return;
    }
    // A server that answered nothing (a raw one) may still refuse in band:
    // the refusal comes about one round trip after connected(), and the
    // connect took about one too. Open now; the watch holds what comes.
    m_unsure = true;
    m_grace_timer.start(int(qBound(qint64(raw_grace_ms), 2 * m_connect_clock.elapsed(), qint64(m_timeout_ms))));
    become_open();
    if (m_state == state::open && !m_rx.isEmpty())
        check_refusal(false);
}

void zr_remote_line::settle()
{
    m_unsure = false;
    m_grace_timer.stop();
    m_open_timer.stop();
    if (!m_rx.isEmpty())
        emit ready_read();
}

void zr_remote_line::refuse(const QString& reason)
{
    if (!m_unsure) {
        fail_open(reason);
        return;
    }
    // Nothing was delivered; what the host wrote meanwhile went to a
    // server that did not give it the port.
    reset();
    m_rx.clear();
    emit open_taken_back(reason);
}

bool zr_remote_line::flush_session(qint64 data_bytes)
{
    if (!m_pump->has_output())
        return true;
    const QByteArray out = m_pump->take_output();
    if (m_socket->write(out) < 0)
        return false;
    chunk c{out.size(), data_bytes, QByteArray(), 0};
    if (data_bytes > 0 && data_bytes != out.size())
        c.escaped = out;
    m_chunks.push_back(c);
    m_data_pending += data_bytes;
    if (data_bytes == 0)
        m_replies_pending += out.size();
    return true;
}

// Limits what a server can make this side hold in memory. An empty string means both limits are
// kept.
QString zr_remote_line::overrun_reason() const
{
    if (m_replies_pending > max_unsent_replies)
        return QStringLiteral("%1 does not read what is sent to it: more than %2 bytes of telnet answers wait unsent")
            .arg(address())
            .arg(max_unsent_replies);
    // A raw line holds nothing across reads but a refusal's first bytes
    // (refusal_scan_limit): a device's first large read opens it.
    if (m_state == state::negotiating && m_rx.size() > max_held_before_open)
        return QStringLiteral("%1 sent more than %2 bytes of data before the port was set up")
            .arg(address())
            .arg(max_held_before_open);
    return QString();
}

void zr_remote_line::on_ready_read()
{
    if (m_state == state::closed || m_state == state::connecting || m_reading_paused || !m_socket->isReadable())
        return;
    const QByteArray in = m_socket->readAll();
    if (in.isEmpty())
        return;
    const qsizetype before = m_rx.size();
    m_pump->feed(in);
    m_rx += m_pump->take_data();
    flush_session(0);
    // libtelnet carries on after these; worth a line, not the connection.
    const QString errors = m_pump->take_protocol_errors();
    if (!errors.isEmpty())
        qWarning("zrSerial: %s: telnet: %s", qUtf8Printable(address()), qUtf8Printable(errors));
    const QString overrun = m_pump->broken() ? QString() : overrun_reason();
    if (m_pump->broken() || !overrun.isEmpty()) {
        // The stream cannot be read on: what came before it is the device's.
        const QString reason =
            overrun.isEmpty() ? QStringLiteral("%1 sent a %2").arg(address(), m_pump->broken_reason()) : overrun;
        if (m_state != state::open) {
            fail_open(reason);
            return;
        }
        const quint64 generation = m_generation;
        if (m_rx.size() > before)
            emit ready_read();
        if (generation == m_generation)
            drop(reason);
        return;
    }
    if (m_state != state::open || m_unsure) {
        check_refusal(false);
        if (m_state == state::negotiating)
            handle_replies();
        return;
    }
    handle_replies();
    if (m_state == state::open && m_rx.size() > before)
        emit ready_read();
}

void zr_remote_line::check_refusal(bool connection_closed)
{
    QString line;
    const refusal_state r = classify_refusal(m_rx, connection_closed, &line);
    if (r == refusal_state::refused) {
        refuse(QStringLiteral("%1: %2").arg(address(), line));
        return;
    }
    if (connection_closed) {
        // Under TLS 1.3 a server checks the client's certificate after the
        // client has finished its handshake, and refuses it by closing.
        const bool after_handshake = m_transport->secure() && m_state != state::connecting;
        refuse(QStringLiteral("%1 closed the connection before the port was set up%2")
                      .arg(address(), after_handshake ? QStringLiteral(
                                                            " (after the TLS handshake: was the client "
                                                            "certificate refused?)")
                                                      : QString()));
        return;
    }
    // The device is talking, so the server has given us the port.
    if (m_unsure && r == refusal_state::none && !m_rx.isEmpty())
        settle();
}

void zr_remote_line::handle_replies()
{
    if (m_state == state::negotiating && !m_settings_sent && m_pump->ready_for_commands()) {
        send_settings();
        if (m_state != state::negotiating)
            return;
    }
    const QList<reply> replies = m_pump->take_replies();
    const quint64 generation = m_generation; // a handler may close, or close and reopen
    for (const reply& r : replies) {
        if (generation != m_generation)
            return;
        if (r.command == notify_linestate) {
            m_line_state = int(r.value);
            continue;
        }
        if (r.command == notify_modemstate) {
            const int before = m_modem_state;
            m_modem_state = int(r.value);
            const int states = modem_cts | modem_dsr | modem_ri | modem_dcd;
            if (m_state == state::open && (before < 0 || ((before ^ m_modem_state) & states) != 0))
                emit lines_changed(lines());
            continue;
        }
        const bool is_setting = r.command >= set_baudrate && r.command <= set_stopsize;
        if (m_state == state::open && is_setting) {
            take_change_reply(r);
            finish_changes();
            continue;
        }
        const bool is_flow = r.command == set_control && group_of(quint8(r.value)) == control_group::flow;
        if (m_state == state::negotiating && (is_setting || is_flow)) {
            auto it = std::find_if(m_acks.begin(), m_acks.end(),
                                   [&](const pending_ack& a) { return a.command == r.command; });
            if (it != m_acks.end()) {
                if (it->expected != r.value) {
                    fail_open(QStringLiteral("%1 set the %2 to %3 instead of %4")
                                  .arg(address(), setting_name(r.command), wire_text(r.command, r.value),
                                       wire_text(r.command, it->expected)));
                    return;
                }
                m_acks.erase(it);
                m_server_answered = true;
                continue;
            }
        }
        if (r.command != set_control)
            continue; // unasked for: nothing waits on it
        const control_group g = group_of(quint8(r.value));
        auto it = std::find_if(m_controls.begin(), m_controls.end(),
                               [&](const pending_control& c) { return group_of(c.expected) == g; });
        if (it == m_controls.end())
            continue;
        const pending_control c = *it;
        m_controls.erase(it);
        if (g == control_group::dtr && c.expected == r.value)
            m_dtr_driven = r.value == dtr_on ? 1 : 0;
        if (g == control_group::rts && c.expected == r.value)
            m_rts_driven = r.value == rts_on ? 1 : 0;
        if (c.expected != r.value)
            emit control_failed(QStringLiteral("%1: %2 refused (the server answered %3)")
                                    .arg(address(), c.what, control_text(quint8(r.value))));
    }
    if (generation == m_generation && m_state == state::negotiating && m_settings_sent && m_acks.empty())
        settings_agreed();
}

void zr_remote_line::send_settings()
{
    // Checked by settings_refusal() before the open.
    const settings& s = m_requested;
    m_settings_sent = true;
    const pending_ack acks[] = {{set_baudrate, quint32(s.baud_rate)},
                                {set_datasize, quint32(s.data_bits)},
                                {set_parity, parity_to_wire(s.parity)},
                                {set_stopsize, quint32(s.stop_bits)},
                                {set_control, flow_to_wire(s.flow_control)}};
    // A connection that carries no commands waits for no answer.
    for (const pending_ack& a : acks)
        if (m_pump->send_command(a.command, a.expected) > 0)
            m_acks.push_back(a);
    if (m_watch_lines)
        send_modem_mask();
    flush_session(0);
    // Not waited on: a server may leave these unanswered (control_failed).
    if (s.dtr >= 0)
        send_control(s.dtr ? dtr_on : dtr_off, s.dtr ? QStringLiteral("DTR on") : QStringLiteral("DTR off"));
    if (s.rts >= 0)
        send_control(s.rts ? rts_on : rts_off, s.rts ? QStringLiteral("RTS on") : QStringLiteral("RTS off"));
}

void zr_remote_line::send_modem_mask()
{
    // The server's answer is not waited on: its notices are what count.
    m_pump->send_command(set_modemstate_mask, modem_mask_all);
}

int zr_remote_line::lines() const
{
    if (m_state != state::open || m_modem_state < 0)
        return -1;
    int lines = pinout_of_modem_state(quint8(m_modem_state));
    if (m_dtr_driven == 1)
        lines |= 0x04; // QSerialPort::DataTerminalReadySignal
    if (m_rts_driven == 1)
        lines |= 0x40; // QSerialPort::RequestToSendSignal
    return lines;
}

QString zr_remote_line::watch_lines(bool on)
{
    const QString refusal = m_pump->line_control_refusal(byte_pump::carried::modem_lines);
    if (!refusal.isEmpty())
        return on ? refusal + QLatin1Char(' ') + address() : QString();
    const bool was = m_watch_lines;
    m_watch_lines = on;
    // Before the settings go out, the mask goes with them.
    if (on && !was && m_settings_sent && m_state != state::closed) {
        send_modem_mask();
        flush_session(0);
    }
    return {};
}

void zr_remote_line::send_setting_commands(const settings& s, quint64 owner)
{
    const pending_ack all[] = {{set_baudrate, quint32(s.baud_rate)},
                               {set_datasize, quint32(s.data_bits)},
                               {set_parity, parity_to_wire(s.parity)},
                               {set_stopsize, quint32(s.stop_bits)}};
    for (const pending_ack& a : all)
        if (m_pump->send_command(a.command, a.expected) > 0)
            m_change_acks.push_back({owner, a});
    flush_session(0);
}

bool zr_remote_line::change_settings(const settings& s)
{
    if (m_state != state::open)
        return false;
    const QString refusal = m_pump->line_control_refusal(byte_pump::carried::settings);
    if (!refusal.isEmpty()) {
        emit control_failed(refusal + QLatin1Char(' ') + address());
        emit settings_changed(false);
        return false;
    }
    pending_change change{++m_change_serial, m_acked, QString()};
    change.wanted.baud_rate = s.baud_rate;
    change.wanted.data_bits = s.data_bits;
    change.wanted.parity = s.parity;
    change.wanted.stop_bits = s.stop_bits;
    m_changes.push_back(std::move(change));
    send_next_change();
    return true;
}

void zr_remote_line::send_next_change()
{
    // One change on the wire at a time: a server may answer each command
    // with the value the line has when it answers (ser2net does), so the
    // answers to two changes asked together cannot be told apart.
    if (m_changes.empty() || m_changes.front().sent)
        return;
    pending_change& c = m_changes.front();
    c.sent = true;
    const quint64 serial = c.serial;
    const quint64 generation = m_generation;
    send_setting_commands(c.wanted, serial);
    QTimer::singleShot(m_control_timeout_ms, this, [this, serial, generation] {
        if (generation == m_generation)
            expire_change(serial);
    });
}

zr_remote_line::pending_change* zr_remote_line::change_of(quint64 serial)
{
    for (pending_change& c : m_changes)
        if (c.serial == serial)
            return &c;
    return nullptr;
}

bool zr_remote_line::change_waits(quint64 serial) const
{
    return std::any_of(m_change_acks.begin(), m_change_acks.end(),
                       [serial](const owned_ack& a) { return a.owner == serial; });
}

void zr_remote_line::take_change_reply(const reply& r)
{
    // A server answers in the order it was asked, so a reply belongs to the
    // first command of its kind still waiting, and every command asked
    // before that one went unanswered: the change that asked it fails as a
    // whole.
    const auto it = std::find_if(m_change_acks.begin(), m_change_acks.end(),
                                 [&](const owned_ack& a) { return a.ack.command == r.command; });
    if (it == m_change_acks.end())
        return; // unasked for: nothing waits on it
    for (auto skipped = m_change_acks.begin(); skipped != it; ++skipped) {
        pending_change* c = change_of(skipped->owner);
        if (c && c->refusal.isEmpty())
            c->refusal = QStringLiteral("%1 did not answer the %2 (%3)")
                             .arg(address(), setting_name(skipped->ack.command),
                                  wire_text(skipped->ack.command, skipped->ack.expected));
    }
    pending_change* c = change_of(it->owner);
    if (c && it->ack.expected != r.value && c->refusal.isEmpty())
        c->refusal = QStringLiteral("%1 set the %2 to %3 instead of %4")
                         .arg(address(), setting_name(r.command), wire_text(r.command, r.value),
                              wire_text(r.command, it->ack.expected));
    m_change_acks.erase(m_change_acks.begin(), it + 1);
}

void zr_remote_line::finish_changes()
{
    const quint64 generation = m_generation;
    while (!m_changes.empty() && m_changes.front().sent && !change_waits(m_changes.front().serial)) {
        const pending_change c = m_changes.front();
        m_changes.pop_front();
        if (c.way_back)
            continue; // asked on the line's own behalf: nobody waits for it
        if (c.refusal.isEmpty()) {
            m_acked.baud_rate = c.wanted.baud_rate;
            m_acked.data_bits = c.wanted.data_bits;
            m_acked.parity = c.wanted.parity;
            m_acked.stop_bits = c.wanted.stop_bits;
            emit settings_changed(true);
        } else {
            // Back to what the line had, unless a newer change follows: it
            // sets every value, and an older failure never undoes it.
            if (m_changes.empty()) {
                pending_change back{++m_change_serial, m_acked, QString()};
                back.way_back = true;
                m_changes.push_back(back);
            }
            emit control_failed(c.refusal);
            if (generation == m_generation)
                emit settings_changed(false);
        }
        if (generation != m_generation)
            return;
    }
    send_next_change();
}

void zr_remote_line::expire_change(quint64 serial)
{
    pending_change* c = change_of(serial);
    if (!c || !change_waits(serial))
        return;
    // Its late answers, if they come, are still its own: taken, not matched
    // to the next change.
    QStringList unanswered;
    for (owned_ack& a : m_change_acks) {
        if (a.owner != serial)
            continue;
        a.owner = 0;
        unanswered << QStringLiteral("%1 (%2)").arg(setting_name(a.ack.command), wire_text(a.ack.command, a.ack.expected));
    }
    if (c->refusal.isEmpty())
        c->refusal = QStringLiteral("%1: no answer to the line settings within %2 ms: %3")
                         .arg(address())
                         .arg(m_control_timeout_ms)
                         .arg(unanswered.join(QStringLiteral(", ")));
    finish_changes();
}

bool zr_remote_line::send_control(quint8 value, const QString& what)
{
    if (m_state != state::open && m_state != state::negotiating)
        return false;
    if (m_pump->send_command(set_control, value) == 0)
        return false;
    flush_session(0);
    m_controls.push_back({value, m_clock.elapsed() + m_control_timeout_ms, what});
    if (!m_control_timer.isActive())
        m_control_timer.start(m_control_timeout_ms);
    return true;
}

bool zr_remote_line::control_available()
{
    if (m_state != state::open)
        return false;
    const QString refusal = m_pump->line_control_refusal(byte_pump::carried::control);
    if (refusal.isEmpty())
        return true;
    emit control_failed(refusal + QLatin1Char(' ') + address());
    return false;
}

bool zr_remote_line::set_flow(int qt_flow)
{
    const quint8 wire = flow_to_wire(qt_flow);
    if (wire == 0 || !control_available())
        return false;
    return send_control(wire, control_text(wire));
}

bool zr_remote_line::set_dtr(bool on)
{
    if (!control_available())
        return false;
    return send_control(on ? dtr_on : dtr_off, on ? QStringLiteral("DTR on") : QStringLiteral("DTR off"));
}

bool zr_remote_line::set_rts(bool on)
{
    if (!control_available())
        return false;
    return send_control(on ? rts_on : rts_off, on ? QStringLiteral("RTS on") : QStringLiteral("RTS off"));
}

// Returns once the break has begun; the timer ends it. A second call while one is running restarts
// the timer and so lengthens the break. A negative time counts as 0.
bool zr_remote_line::send_break(int ms)
{
    if (!control_available() || !send_control(break_on, QStringLiteral("break on")))
        return false;
    m_break_timer.start(qMax(ms, 0));
    return true;
}

void zr_remote_line::on_control_timeout()
{
    const qint64 now = m_clock.elapsed();
    // The entry the timer was set for may have been answered already; then nothing is due and the
    // timer is set again for the oldest left.
    while (!m_controls.empty() && m_controls.front().deadline_ms <= now) {
        const pending_control c = m_controls.front();
        m_controls.pop_front();
        const quint64 generation = m_generation;
        emit control_failed(QStringLiteral("%1: no answer to %2 within %3 ms")
                                .arg(address(), c.what).arg(m_control_timeout_ms));
        if (generation != m_generation)
            return;
    }
    // With deadlines at 5000 and 5200, a timeout at 5000 reports the first and waits 200 ms more.
    // At least 1 ms is used.
    if (!m_controls.empty())
        m_control_timer.start(int(qMax<qint64>(m_controls.front().deadline_ms - now, 1)));
}

qint64 zr_remote_line::write(const QByteArray& data)
{
    if (m_state != state::open)
        return -1;
    if (data.isEmpty())
        return 0;
    m_in_write = data.size();
    flush_session(0);
    m_pump->send_data(data);
    if (!flush_session(data.size())) {
        m_in_write = 0;
        return -1;
    }
    // Out now, not on the next pass of the event loop. Only here: flush()
    // may report a dead connection on the spot (lost()), which the socket
    // handlers must never meet halfway through.
    m_socket->flush();
    m_in_write = 0;
    return m_state == state::open ? data.size() : -1;
}

QByteArray zr_remote_line::read_all()
{
    if (m_unsure)
        return {}; // may still be a refusal
    QByteArray out;
    out.swap(m_rx);
    return out;
}

// Counts how many device bytes went out, walking the chunks in the order they were written. One
// signal may cover part of a chunk or several of them.
void zr_remote_line::on_socket_written(qint64 wire)
{
    qint64 data = 0;
    while (wire > 0 && !m_chunks.empty()) {
        chunk& c = m_chunks.front();
        const qint64 take = qMin(wire, c.wire_left);
        if (!c.escaped.isEmpty()) {
            // IAC IAC is one data byte, counted once its second half is out.
            const char* p = c.escaped.constData() + c.pos;
            for (qint64 i = 0; i < take; ++i) {
                if (c.half_iac) {
                    c.half_iac = false;
                } else if (quint8(p[i]) == 0xFF) {
                    // Kept in the chunk because a pair may be split between two signals. For 41 FF
                    // FF 42 reported as 2 and 2 wire bytes, the first call counts 1 data byte and
                    // the second 2.
                    c.half_iac = true;
                    continue;
                }
                ++data;
                --c.data_left;
            }
            c.pos += take;
        } else if (c.data_left > 0) {
            data += take;
            c.data_left -= take;
        } else {
            // Protocol bytes lower the count that overrun_reason() limits and are not reported to
            // the owner.
            m_replies_pending -= take;
        }
        c.wire_left -= take;
        wire -= take;
        if (c.wire_left == 0)
            m_chunks.pop_front();
    }
    if (data > 0) {
        // The count is lowered and the loop is over before the signal, so a slot may write or
        // close without disturbing the walk.
        m_data_pending -= data;
        emit bytes_written(data);
    }
}

void zr_remote_line::on_disconnected()
{
    if (m_state == state::closed)
        return;
    // What the server sent last (a refusal, the device's last bytes) may
    // still sit in the socket's buffer.
    if (m_state != state::connecting)
        on_ready_read();
    if (m_state == state::open && !m_unsure)
        drop(QStringLiteral("%1 closed the connection").arg(address()));
    else if (m_state != state::closed)
        check_refusal(true);
}

void zr_remote_line::on_socket_error(QAbstractSocket::SocketError error)
{
    if (m_state == state::closed || error == QAbstractSocket::RemoteHostClosedError)
        return; // a close by the server arrives as disconnected()
    const QString reason = QStringLiteral("%1: %2").arg(address(), m_transport->failure());
    if (m_state == state::open && !m_unsure)
        drop(reason);
    else
        refuse(reason);
}

void zr_remote_line::on_open_timeout()
{
    if (m_unsure) {
        settle(); // connected and not refused: what is held is the device's
        return;
    }
    switch (m_state) {
    case state::connecting:
        if (m_transport->handshaking())
            fail_open(QStringLiteral("%1: no TLS handshake within %2 ms").arg(address()).arg(m_timeout_ms));
        else
            fail_open(QStringLiteral("%1: no connection within %2 ms").arg(address()).arg(m_timeout_ms));
        break;
    case state::negotiating:
        if (!m_settings_sent)
            fail_open(QStringLiteral("%1 did not agree to RFC 2217 within %2 ms (a raw port? try tcp://)")
                          .arg(address())
                          .arg(m_timeout_ms));
        else
            fail_open(QStringLiteral("%1 did not acknowledge the line settings within %2 ms")
                          .arg(address())
                          .arg(m_timeout_ms));
        break;
    default:
        break;
    }
}

void zr_remote_line::on_grace_timeout()
{
    // A refusal's start still held waits for the rest, up to the open timeout.
    if (m_unsure && classify_refusal(m_rx, false, nullptr) == refusal_state::none)
        settle();
}
