// SPDX-License-Identifier: MIT
#include "zr_rfc2217.h"

#include "zr_outside_text.h"

#include <libtelnet.h>

#include <cstring>

namespace zr_rfc2217 {

namespace {

// Translates line settings between Qt and RFC 2217 values, recognises a server's in-band refusal,
// and runs the telnet conversation. Received bytes go through feed() to the filter, which calls
// back pass() for what libtelnet is to read and subnegotiation() for the server's replies;
// libtelnet answers through handle(), which fills m_data and m_out. Sending only appends to m_out
// too, so the caller must fetch it with take_output() after feeding as well as after sending. Once
// m_broken is set, feed() does nothing more.
const char* const refusals[] = {"Port already in use", "Port's device already in use",
                                "Device open failure"};

} // namespace

// Relies on each group's values lying together, its "ask the current state" request first (0, 4,
// 7, 10): dtr_off is 9 and falls in 7 to 9.
control_group group_of(quint8 v)
{
    if (v <= 3)
        return control_group::flow;
    if (v <= 6)
        return control_group::brk;
    if (v <= 9)
        return control_group::dtr;
    if (v <= 12)
        return control_group::rts;
    return control_group::other;
}

// The bits are ordered differently on the two sides, so each is mapped alone: 0xB0 (CTS, DSR, DCD)
// becomes 0x98.
int pinout_of_modem_state(quint8 state)
{
    int lines = 0;
    if (state & modem_cts) lines |= 0x80;
    if (state & modem_dsr) lines |= 0x10;
    if (state & modem_dcd) lines |= 0x08;
    if (state & modem_ri) lines |= 0x20;
    return lines;
}

// No fixed offset fits: none goes from 0 to 1, odd from 3 to 2. Keep it the inverse of
// parity_from_wire().
quint8 parity_to_wire(int qt_parity)
{
    switch (qt_parity) {
    case 0: return 1; // none
    case 2: return 3; // even
    case 3: return 2; // odd
    case 4: return 5; // space
    case 5: return 4; // mark
    default: return 0;
    }
}

// Unknown gives -1 because 0 is already Qt's "no parity".
int parity_from_wire(quint8 wire)
{
    switch (wire) {
    case 1: return 0;
    case 2: return 3;
    case 3: return 2;
    case 4: return 5;
    case 5: return 4;
    default: return -1;
    }
}

// Hardware and software change order: Qt's 1 goes out as 3, while 2 stays 2.
quint8 flow_to_wire(int qt_flow)
{
    switch (qt_flow) {
    case 0: return flow_none;
    case 1: return flow_hardware;
    case 2: return flow_xonxoff;
    default: return 0;
    }
}

int flow_from_wire(quint8 wire)
{
    switch (wire) {
    case flow_none: return 0;
    case flow_hardware: return 1;
    case flow_xonxoff: return 2;
    default: return -1;
    }
}

// "Port al" is maybe while the connection lives, since the rest may follow, and none once it has
// closed.
refusal_state classify_refusal(const QByteArray& held, bool connection_closed, QString* line)
{
    // Past the scan limit the rest is the server's (or the device's)
    // business: the answer stays the same however much more arrives.
    const qsizetype scanned = qMin<qsizetype>(held.size(), refusal_scan_limit);
    const bool more = held.size() > scanned;
    const char* p = held.constData();
    qsizetype start = 0;
    // Line ends before the text are skipped, but they use up the scan limit.
    while (start < scanned && (p[start] == '\r' || p[start] == '\n'))
        ++start;
    const qsizetype size = scanned - start;
    if (size == 0)
        return refusal_state::none;
    const char* text = p + start;
    for (const char* r : refusals) {
        const qsizetype word = qsizetype(qstrlen(r));
        if (size >= word && std::memcmp(text, r, size_t(word)) == 0) {
            const void* nl = std::memchr(text, '\n', size_t(size));
            // Waits for the line end so the whole line can be reported; after a close, or past the
            // scan limit, waiting would change nothing.
            if (!nl && !connection_closed && !more)
                return refusal_state::maybe;
            const qsizetype end = nl ? static_cast<const char*>(nl) - text : size;
            if (line) {
                // A cut line says so, whether the scan limit or the line limit cut it.
                const QByteArray words = QByteArray(text, end).trimmed();
                // A line ended by the close is complete, so only the scan limit counts here.
                const bool cut = !nl && more;
                *line = zr_text::outside_text(words, refusal_line_limit);
                // Reached when, say, 400 leading line ends leave 112 bytes to scan: the text fits
                // the line limit of 200 although the line went on.
                if (cut && words.size() <= refusal_line_limit)
                    *line += QLatin1String("...");
            }
            return refusal_state::refused;
        }
        // Too short to tell from this refusal yet; a mismatch goes on to the next one.
        if (size < word && std::memcmp(text, r, size_t(size)) == 0)
            return connection_closed ? refusal_state::none : refusal_state::maybe;
    }
    return refusal_state::none;
}

session::session()
{
    // Static because libtelnet keeps the pointer to this table. COM-PORT-OPTION is ours to
    // perform, so a server offering it itself is told DONT.
    static const telnet_telopt_t options[] = {
        {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
        {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
        {com_port_option, TELNET_WILL, TELNET_DONT},
        {-1, 0, 0},
    };
    // libtelnet hands `this` back with every event, so a session must stay at its address.
    m_telnet = telnet_init(options, &session::on_event, 0, this);
}

session::~session()
{
    if (m_telnet)
        telnet_free(m_telnet);
}

// On a new session this queues five offers of three bytes, 15 in all.
void session::start()
{
    telnet_negotiate(m_telnet, TELNET_WILL, com_port_option);
    telnet_negotiate(m_telnet, TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_negotiate(m_telnet, TELNET_DO, TELNET_TELOPT_BINARY);
    telnet_negotiate(m_telnet, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(m_telnet, TELNET_DO, TELNET_TELOPT_SGA);
}

// The filter knows only its own break; an error from libtelnet shows in m_broken alone.
void session::feed(const char* bytes, qsizetype size)
{
    if (!broken())
        m_filter.feed(bytes, size, *this);
}

// Tested again because one feed can call this several times, and libtelnet may have failed in an
// earlier call.
void session::pass(const char* bytes, qsizetype size)
{
    if (!broken())
        telnet_recv(m_telnet, bytes, size_t(size));
}

void session::subnegotiation(quint8 option, const QByteArray& body)
{
    // Only COM-PORT-OPTION is ours; the rest belongs to options we never
    // agreed to, and is ignored.
    if (option != com_port_option || body.isEmpty())
        return;
    const auto* b = reinterpret_cast<const unsigned char*>(body.constData());
    if (b[0] < server_offset)
        return; // a client command: not for us
    // Both bounds are needed: one limits many tiny replies, the other a few long ones.
    if (m_replies.size() >= max_unread_replies || m_reply_bytes + body.size() > max_unread_reply_bytes) {
        ++m_replies_dropped;
        return;
    }
    // The body 101, 0, 0, 0x25, 0x80 becomes command 1 (set_baudrate) with value 9600.
    reply r;
    r.command = quint8(b[0] - server_offset);
    r.payload = body.mid(1);
    if (r.command == set_baudrate && body.size() >= 5)
        r.value = quint32(b[1]) << 24 | quint32(b[2]) << 16 | quint32(b[3]) << 8 | quint32(b[4]);
    else if (body.size() >= 2)
        r.value = b[1];
    m_reply_bytes += body.size();
    m_replies.append(r);
}

// Only noted: the session goes on, and the filter reads the byte as a command.
void session::stray_command(quint8 option, quint8 command)
{
    note(QStringLiteral("unexpected byte after IAC inside the subnegotiation of option %1: %2")
             .arg(option)
             .arg(command));
}

void session::overlong(quint8 option)
{
    m_broken = QStringLiteral("telnet subnegotiation of option %1 longer than %2 bytes")
                   .arg(option)
                   .arg(telnet_filter::max_subnegotiation);
}

void session::note(const QString& error)
{
    if (m_errors.size() < max_protocol_errors)
        m_errors.append(error);
    else
        ++m_errors_dropped;
}

QByteArray session::take_data()
{
    QByteArray out;
    out.swap(m_data);
    return out;
}

// The byte count must be reset with the list, or later replies would be dropped against an empty
// one.
QList<reply> session::take_replies()
{
    QList<reply> out;
    out.swap(m_replies);
    m_reply_bytes = 0;
    return out;
}

// Dropped replies become one line here, however many there were. It passes through note() like the
// others: with 8 lines kept and 3 counted, it makes the count 4.
QString session::take_protocol_errors()
{
    if (m_replies_dropped > 0) {
        note(QStringLiteral("%1 replies dropped: more than %2 (or %3 bytes) unread")
                 .arg(m_replies_dropped)
                 .arg(max_unread_replies)
                 .arg(max_unread_reply_bytes));
        m_replies_dropped = 0;
    }
    QString out = m_errors.join(QLatin1Char('\n'));
    if (m_errors_dropped > 0)
        out += QStringLiteral("\n(and %1 more)").arg(m_errors_dropped);
    m_errors.clear();
    m_errors_dropped = 0;
    return out;
}

QByteArray session::take_output()
{
    QByteArray out;
    out.swap(m_out);
    return out;
}

qsizetype session::send_data(const char* bytes, qsizetype size)
{
    // m_out may still hold earlier output, so the wire size is the growth: three bytes with one
    // 0xFF among them return 4.
    const qsizetype before = m_out.size();
    if (bytes && size > 0)
        telnet_send(m_telnet, bytes, size_t(size));
    return m_out.size() - before;
}

qsizetype session::send_command(quint8 cmd, quint32 value)
{
    const qsizetype before = m_out.size();
    char body[5] = {char(cmd), 0, 0, 0, 0};
    size_t size = 2;
    // Big-endian: 115200 goes out as 00 01 C2 00.
    if (cmd == set_baudrate) {
        body[1] = char(value >> 24);
        body[2] = char(value >> 16);
        body[3] = char(value >> 8);
        body[4] = char(value);
        size = 5;
    } else {
        body[1] = char(value);
    }
    // Framing adds five bytes and 0xFF is doubled: a data size of 8 takes 7 wire bytes,
    // modem_mask_all takes 8.
    telnet_subnegotiation(m_telnet, com_port_option, body, size);
    return m_out.size() - before;
}

// Runs inside the telnet_ call that caused the event, so m_out has grown when that call returns.
void session::on_event(telnet_t*, telnet_event_t* event, void* self)
{
    static_cast<session*>(self)->handle(*event);
}

void session::handle(const telnet_event_t& event)
{
    switch (event.type) {
    case TELNET_EV_DATA:
        m_data.append(event.data.buffer, qsizetype(event.data.size));
        break;
    case TELNET_EV_SEND:
        m_out.append(event.data.buffer, qsizetype(event.data.size));
        break;
    case TELNET_EV_DO:
        if (event.neg.telopt == com_port_option)
            m_com_port = true;
        break;
    case TELNET_EV_DONT:
        if (event.neg.telopt == com_port_option)
            m_com_port = false;
        break;
    case TELNET_EV_WARNING:
        // libtelnet's texts may quote what the server sent.
        note(zr_text::outside_text(QByteArray(event.error.msg)));
        break;
    // The first reason is kept; a later error does not replace it.
    case TELNET_EV_ERROR:
        // libtelnet's word for a stream it cannot go on with.
        if (!broken())
            m_broken = QStringLiteral("telnet stream that cannot be read on (%1)")
                           .arg(zr_text::outside_text(QByteArray(event.error.msg)));
        break;
    default:
        break;
    }
}

} // namespace zr_rfc2217
