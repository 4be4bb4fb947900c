// SPDX-License-Identifier: MIT
// Ports on other machines: the telnet COM-PORT-OPTION (RFC 2217) client
// as plain code, no threads, no QObject, so it can be tested and fuzzed
// on its own. The telnet layer underneath is
// libtelnet; the COM-PORT-OPTION commands on top are ours.
//
// A session is a byte pump: feed() takes what the socket received and
// splits it into data for the host (IAC IAC unescaped) and the server's
// COM-PORT-OPTION replies; everything the session wants sent (negotiation
// answers, escaped data, commands) collects until take_output().
//
// What it holds is bounded whatever the server sends: a subnegotiation body
// by telnet_filter::max_subnegotiation (longer breaks the session), unread
// replies by max_unread_replies, protocol error lines by
// max_protocol_errors. Data and output grow only with what one feed brings
// (at most one 3-byte answer per negotiation received) until taken.
//
// Thread contract: distinct objects safe, a shared object unsafe.
#ifndef ZR_RFC2217_H
#define ZR_RFC2217_H

#include "zr_telnet_filter.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

struct telnet_t;
union telnet_event_t;

namespace zr_rfc2217 {

constexpr quint8 com_port_option = 44;

// Client commands; a server answers a command with the same code + 100.
enum command : quint8 {
    signature = 0,
    set_baudrate = 1,
    set_datasize = 2,
    set_parity = 3,
    set_stopsize = 4,
    set_control = 5,
    notify_linestate = 6,
    notify_modemstate = 7,
    flowcontrol_suspend = 8,
    flowcontrol_resume = 9,
    set_linestate_mask = 10,
    set_modemstate_mask = 11,
    purge_data = 12,
};
constexpr quint8 server_offset = 100;

// SET-CONTROL values used here.
enum control : quint8 {
    flow_none = 1,
    flow_xonxoff = 2,
    flow_hardware = 3,
    break_on = 5,
    break_off = 6,
    dtr_on = 8,
    dtr_off = 9,
    rts_on = 11,
    rts_off = 12,
};

// NOTIFY-MODEMSTATE bits: the lines' states in the high nibble, what
// changed since the last notice in the low one.
enum modem_bit : quint8 {
    modem_cts_delta = 0x01,
    modem_dsr_delta = 0x02,
    modem_ri_trailing_edge = 0x04,
    modem_dcd_delta = 0x08,
    modem_cts = 0x10,
    modem_dsr = 0x20,
    modem_ri = 0x40,
    modem_dcd = 0x80,
};
// SET-MODEMSTATE-MASK value that asks for a notice on every change.
constexpr quint8 modem_mask_all = 0xFF;
// The line states of a NOTIFY-MODEMSTATE value as QSerialPort::PinoutSignals
// (CTS 0x80, DSR 0x10, DCD 0x08, RI 0x20); the change bits are dropped.
int pinout_of_modem_state(quint8 state);

// A SET-CONTROL value's group: the requests of one group share replies.
enum class control_group { flow, brk, dtr, rts, other };
control_group group_of(quint8 control_value);

// Line settings between QSerialPort's enumeration values and the wire.
// The wire values of data bits and stop bits equal Qt's; parity differs.
// Unknown values map to 0 ("ask the current value").
quint8 parity_to_wire(int qt_parity);
int parity_from_wire(quint8 wire); // -1 when unknown
quint8 flow_to_wire(int qt_flow);  // 0 none, 1 hardware, 2 software
int flow_from_wire(quint8 wire);   // -1 when not a flow value

// One server reply, `command` without the +100. `value` is the 4-byte
// big-endian number for SET-BAUDRATE and the first byte otherwise (0 for an
// empty reply); `payload` is everything behind the command byte.
struct reply
{
    quint8 command = 0;
    quint32 value = 0;
    QByteArray payload;
};

// The in-band texts a server writes instead of serving the port before it
// closes the connection. Matched at the start of the first bytes it sends.
enum class refusal_state { none, maybe, refused };
// `held` is everything received before the port counted as open (data
// bytes, telnet already removed). `maybe` while it is still a prefix of a
// refusal or a refusal line is not yet complete; *line gets the refusal
// text (without the line end) once it is `refused`, escaped as outside
// text and cut to refusal_line_limit bytes. Only the first
// refusal_scan_limit bytes of `held` are looked at, so a refusal that does
// not end within them counts as complete and asking again costs no more
// however much is held.
constexpr qsizetype refusal_line_limit = 200;
constexpr qsizetype refusal_scan_limit = 512;
refusal_state classify_refusal(const QByteArray& held, bool connection_closed, QString* line);

// What a network line talks through: it feeds the socket's bytes in and
// writes out what is taken, whatever the connection speaks. A raw
// connection passes data both ways and carries nothing else
// (zr_raw_session.h); an RFC 2217 session is below. The line chooses one
// at construction and never asks which it has: a raw pump sends no
// command, so no reply is awaited, and names in line_control_refusal()
// what it cannot carry.
class byte_pump
{
public:
    virtual ~byte_pump() = default;

    // The connection is up: what the pump says first goes into the output.
    virtual void start() = 0;
    // Received bytes, in any chunking.
    virtual void feed(const QByteArray& bytes) = 0;
    // Data bytes received since the last call.
    virtual QByteArray take_data() = 0;
    // The server's replies since the last call, in order.
    virtual QList<reply> take_replies() = 0;
    // Bytes to write to the socket.
    virtual QByteArray take_output() = 0;
    virtual bool has_output() const = 0;
    // Queues data for the socket; returns the wire bytes it took.
    virtual qsizetype send_data(const QByteArray& bytes) = 0;
    // Queues a COM-PORT-OPTION command; returns the wire bytes it took, 0
    // when this connection carries no commands (nothing then awaits a reply).
    virtual qsizetype send_command(quint8 command, quint32 value) = 0;
    // Whether the server is ready for commands (a raw pump: always).
    virtual bool ready_for_commands() const = 0;
    // Empty when the connection carries line settings, line control and
    // modem lines; otherwise how to say it does not, before " <address>".
    enum class carried { settings, control, modem_lines };
    virtual QString line_control_refusal(carried what) const = 0;
    // See session below.
    virtual QString take_protocol_errors() = 0;
    virtual bool broken() const = 0;
    virtual QString broken_reason() const = 0;
};

class session final : public byte_pump, private telnet_filter::sink
{
public:
    // Replies kept until take_replies(); later ones are dropped (and said
    // in the protocol errors). A server sends a few per command.
    static constexpr int max_unread_replies = 1024;
    static constexpr qsizetype max_unread_reply_bytes = 64 * 1024;
    // Protocol error lines kept until take_protocol_errors(); the rest are counted.
    static constexpr int max_protocol_errors = 8;

    session();
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // Offers COM-PORT-OPTION, BINARY both ways and suppress-go-ahead.
    void start() override;

    // Parses received bytes, in any chunking.
    void feed(const char* bytes, qsizetype size);
    void feed(const QByteArray& bytes) override { feed(bytes.constData(), bytes.size()); }

    // Data bytes received since the last call.
    QByteArray take_data() override;
    // Replies received since the last call, in order.
    QList<reply> take_replies() override;
    // Bytes to write to the socket.
    QByteArray take_output() override;
    bool has_output() const override { return !m_out.isEmpty(); }

    // Queues data, 0xFF doubled. Returns the number of wire bytes it took.
    qsizetype send_data(const char* bytes, qsizetype size);
    qsizetype send_data(const QByteArray& bytes) override { return send_data(bytes.constData(), bytes.size()); }
    // Queues a COM-PORT-OPTION command; the value is 4 bytes for
    // SET-BAUDRATE, 1 byte otherwise. Returns the wire bytes it took.
    qsizetype send_command(quint8 command, quint32 value) override;

    // Commands wait for the server's agreement to COM-PORT-OPTION.
    bool ready_for_commands() const override { return m_com_port; }
    QString line_control_refusal(carried) const override { return QString(); }

    // Whether the server agreed to COM-PORT-OPTION (its DO). libtelnet
    // reports no event for a DONT that answers our WILL, so a refusal
    // shows only as an agreement that never comes.
    bool com_port_agreed() const { return m_com_port; }
    // The protocol faults seen since the last call, one a line, escaped:
    // the first max_protocol_errors, then how many more.
    QString take_protocol_errors() override;

    // Whether the server sent what leaves the stream unreadable (a
    // subnegotiation longer than the bound, a fatal telnet error). From
    // then on feed() ignores everything; what came before stays to take.
    // The connection is of no more use: the caller closes it.
    bool broken() const override { return !m_broken.isEmpty(); }
    QString broken_reason() const override { return m_broken; }

    // Bytes held between feeds (a subnegotiation not yet ended), for checks.
    qsizetype held_bytes() const { return m_filter.held(); }

private:
    static void on_event(telnet_t*, telnet_event_t*, void* self);
    void handle(const telnet_event_t& event);
    void note(const QString& error);

    // telnet_filter::sink
    void pass(const char* bytes, qsizetype size) override;
    void subnegotiation(quint8 option, const QByteArray& body) override;
    void stray_command(quint8 option, quint8 command) override;
    void overlong(quint8 option) override;

    telnet_t* m_telnet = nullptr;
    telnet_filter m_filter;
    QByteArray m_data;
    QByteArray m_out;
    QList<reply> m_replies;
    qsizetype m_reply_bytes = 0;
    qint64 m_replies_dropped = 0;
    bool m_com_port = false;
    QStringList m_errors;
    qint64 m_errors_dropped = 0;
    QString m_broken;
};

} // namespace zr_rfc2217

#endif // ZR_RFC2217_H
