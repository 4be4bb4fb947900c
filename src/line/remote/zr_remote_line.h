// SPDX-License-Identifier: MIT
// The line of a port on another machine: a TCP connection to a serial
// server (ser2net), raw or speaking RFC 2217, plain or over verified TLS
// (zr_line_transport.h; the TLS handshake is part of the open).
//
// open() is asynchronous: opened() follows once connected and, for RFC
// 2217, once the server acknowledged every line setting; open_failed()
// otherwise, always within the timeout. A raw server refuses in band (a
// line of text, then it closes): a raw line is opened() once connected,
// and for a short grace period after that holds what arrives while it may
// still be a refusal; a refusal within the period takes the open back
// (open_taken_back(), see zr_line.h). A refusal never reaches read_all().
//
// Line control (set_flow, set_dtr, set_rts, send_break) is RFC 2217's
// SET-CONTROL; a request the server refuses or leaves unanswered within
// control_timeout_ms is reported by control_failed(), never waited on. A
// raw connection has no line control.
//
// Modem lines come from the server's NOTIFY-MODEMSTATE: watched, the line
// sends SET-MODEMSTATE-MASK (at the open, or at once when open) so the
// server tells every change; lines_changed() follows each notice that
// changes an input line, watched or not. DTR and RTS are reported as
// driven: on from the open (a server opens its device so), then as the
// server acknowledged them last; lines() is -1 until the server has told
// the modem state, and always on a raw connection.
//
// What the connection speaks is a byte pump chosen once from the kind
// (zr_rfc2217::byte_pump): the line has one path for both, and a raw pump
// sends no command, so nothing waits for an answer and a raw server, which
// answers nothing, gets the refusal watch.
//
// Paused reading stops reading the socket (its read buffer held to one
// byte), so TCP's window holds the server back and nothing grows here.
//
// A hostile server is bounded too: while the RFC 2217 settings wait for
// their acknowledgement at most max_held_before_open data bytes are kept
// for the host (more fails the open, and what was held is dropped, never
// delivered; a raw line waiting for a refusal holds at most the refusal's
// first refusal_scan_limit bytes across reads); and when more than
// max_unsent_replies bytes of telnet answers and commands wait unsent (a
// server that sends but never reads) the connection is dropped: the open
// fails, or an open line is lost, with the reason.
//
// Thread contract: lives on one thread (the channel's) and is called only
// there; it never blocks and polls nothing.
#ifndef ZR_REMOTE_LINE_H
#define ZR_REMOTE_LINE_H

#include "zr_line.h"
#include "zr_rfc2217.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <deque>
#include <memory>

class QTcpSocket;
class zr_line_transport;

class zr_remote_line : public zr_line
{
    Q_OBJECT
public:
    enum class kind { rfc2217, tcp };
    enum class security { plain, tls };

    // A raw connection ignores them: the server's own configuration sets
    // the line.
    using settings = zr_line_settings;

    // How long an opened raw line watches at least for an in-band refusal
    // (longer, twice the connect time, on slow links).
    static constexpr int raw_grace_ms = 200;
    // Connecting and agreeing the line settings, below the reconnect period.
    static constexpr int default_open_timeout_ms = 4000;
    // Far above what a device sends while the settings are agreed (a round
    // trip or two), far below what hurts the process.
    static constexpr qint64 max_held_before_open = 1024 * 1024;
    // A server answers a few negotiations; one that floods them and never
    // reads the answers is not a server to keep.
    static constexpr qint64 max_unsent_replies = 64 * 1024;

    explicit zr_remote_line(kind k, const QString& host, quint16 port, QObject* parent = nullptr);
    zr_remote_line(kind k, security sec, const QString& host, quint16 port, QObject* parent = nullptr);
    ~zr_remote_line() override;
    zr_remote_line(const zr_remote_line&) = delete;
    zr_remote_line& operator=(const zr_remote_line&) = delete;

    QString host() const { return m_host; }
    quint16 port() const { return m_port; }
    // HOST:PORT, for messages.
    QString address() const override;

    // RFC 2217 carries every valid setting, 1.5 stop bits included; only a
    // flow control with no wire value is refused, on either kind.
    QString settings_refusal(const settings& s) const override;

    // Starts connecting; a line still open or opening is closed first.
    void open(const settings& s) override { open(s, m_open_timeout_ms); }
    void open(const settings& s, int timeout_ms);
    void set_open_timeout(int ms) { m_open_timeout_ms = ms; }
    // Drops the connection at once, pending output included; emits nothing.
    void close() override;
    bool is_open() const override { return m_state == state::open; }

    // Data bytes; -1 when not open, or when the connection died as the
    // bytes went out (lost() has then been emitted, not counting these).
    qint64 write(const QByteArray& data) override;
    QByteArray read_all() override;
    qint64 bytes_available() const override { return m_unsure ? 0 : m_rx.size(); }
    // Data bytes handed to write() that are not yet on the socket.
    qint64 bytes_to_write() const override { return m_data_pending; }

    void set_reading_paused(bool paused) override;

    // False when not open (no signal) or on a raw connection (control_failed).
    bool set_flow(int qt_flow) override;
    bool set_dtr(bool on) override;
    bool set_rts(bool on) override;
    // Break on, then off after ms.
    bool send_break(int ms) override;
    // RFC 2217's SET-BAUDRATE, -DATASIZE, -PARITY and -STOPSIZE; applied
    // once the server acknowledged each with the value asked for. A
    // different answer, none within control_timeout_ms, or none before the
    // server answers a later command refuses the change as a whole; then,
    // unless a newer change waits (it sets every value), the line asks the
    // server for the settings it had. Changes go out one at a time, so each
    // is answered by its own acknowledgements. A raw connection carries no
    // settings: refused.
    bool change_settings(const settings& s) override;

    void set_control_timeout(int ms) { m_control_timeout_ms = ms; }
    int control_timeout() const { return m_control_timeout_ms; }

    int lines() const override;
    // Refused on a raw connection.
    QString watch_lines(bool on) override;

    // Open, but a raw server's refusal may still take the open back.
    bool open_unsure() const override { return m_unsure; }

    // The settings the server acknowledged at the last open (RFC 2217).
    settings acknowledged() const { return m_acked; }
    // The last NOTIFY-LINESTATE / NOTIFY-MODEMSTATE value, -1 before any.
    int line_state() const { return m_line_state; }
    int modem_state() const { return m_modem_state; }

private:
    enum class state { closed, connecting, negotiating, open };

    struct pending_ack
    {
        quint8 command;
        quint32 expected;
    };
    // A change of settings on the open line, waiting for its answers.
    struct pending_change
    {
        quint64 serial;
        settings wanted;
        QString refusal;
        bool way_back = false; // back to the acknowledged settings after a refusal
        bool sent = false;
    };
    // A setting command sent on the open line, by the change that sent it
    // (0: none waits for it, as on the way back after a refusal).
    struct owned_ack
    {
        quint64 owner;
        pending_ack ack;
    };
    struct pending_control
    {
        quint8 expected;
        qint64 deadline_ms;
        QString what;
    };
    // Wire bytes queued on the socket and the data bytes they carry.
    struct chunk
    {
        qint64 wire_left;
        qint64 data_left;
        QByteArray escaped; // only when the wire bytes differ from the data
        qint64 pos = 0;
        bool half_iac = false;
    };

    void on_connected();
    void on_ready_read();
    void on_socket_written(qint64 wire);
    void on_disconnected();
    void on_socket_error(QAbstractSocket::SocketError);
    void on_open_timeout();
    void on_grace_timeout();
    void on_control_timeout();

    void handle_replies();
    void settings_agreed();
    void take_change_reply(const zr_rfc2217::reply& r);
    void finish_changes();
    void send_next_change();
    void expire_change(quint64 serial);
    pending_change* change_of(quint64 serial);
    bool change_waits(quint64 serial) const;
    void send_setting_commands(const settings& s, quint64 owner);
    void check_refusal(bool connection_closed);
    void send_settings();
    void send_modem_mask();
    bool send_control(quint8 value, const QString& what);
    bool control_available();
    // Writes what the pump has for the socket; false when the socket refused it.
    bool flush_session(qint64 data_bytes);
    // Why the connection cannot go on after what the server sent, if so.
    QString overrun_reason() const;
    void become_open();
    // The refusal watch is over: what is held is the device's.
    void settle();
    // A failed open, or a taken-back one while the refusal watch runs.
    void refuse(const QString& reason);
    void fail_open(const QString& reason);
    void drop(const QString& reason);
    void reset();

    // The pump for each connection, chosen once from the kind.
    std::unique_ptr<zr_rfc2217::byte_pump> (*const m_make_pump)();
    const QString m_host;
    const quint16 m_port;

    std::unique_ptr<zr_line_transport> m_transport;
    QTcpSocket* m_socket = nullptr; // the transport's, a child deleted with this
    std::unique_ptr<zr_rfc2217::byte_pump> m_pump; // a fresh one for each connection
    QTimer m_open_timer;
    QTimer m_grace_timer;
    QTimer m_control_timer;
    QTimer m_break_timer;
    QElapsedTimer m_clock;
    QElapsedTimer m_connect_clock;
    state m_state = state::closed;
    quint64 m_generation = 0; // counts resets, so a loop sees a handler's close
    settings m_requested;
    settings m_acked;
    int m_timeout_ms = 0;
    int m_open_timeout_ms = default_open_timeout_ms;
    int m_control_timeout_ms = 3000;
    int m_line_state = -1;
    int m_modem_state = -1;
    bool m_settings_sent = false;
    bool m_server_answered = false; // a setting acknowledged at this open
    bool m_unsure = false;          // open, watching for a raw server's refusal
    bool m_watch_lines = false;
    int m_dtr_driven = 1; // on from the open, then as the server acknowledged
    int m_rts_driven = 1;

    QByteArray m_rx;
    std::deque<pending_ack> m_acks;
    std::deque<pending_control> m_controls;
    std::deque<pending_change> m_changes;
    std::deque<owned_ack> m_change_acks; // in the order sent
    quint64 m_change_serial = 0;
    std::deque<chunk> m_chunks;
    qint64 m_data_pending = 0;
    qint64 m_replies_pending = 0; // wire bytes of chunks that carry no data
    qint64 m_in_write = 0;       // data bytes of the write() under way
    bool m_reading_paused = false;
};

#endif // ZR_REMOTE_LINE_H
