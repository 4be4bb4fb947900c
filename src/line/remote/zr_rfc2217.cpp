#include "zr_rfc2217.h"

#include <libtelnet.h>

namespace zr_rfc2217 {

namespace {

const char* const refusals[] = {"Port already in use", "Port's device already in use",
                                "Device open failure"};

} // namespace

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

refusal_state classify_refusal(const QByteArray& held, bool connection_closed, QString* line)
{
    int start = 0;
    while (start < held.size() && (held[start] == '\r' || held[start] == '\n'))
        ++start;
    const QByteArray text = held.mid(start);
    if (text.isEmpty())
        return refusal_state::none;
    for (const char* r : refusals) {
        const QByteArray word(r);
        if (text.startsWith(word)) {
            int end = text.indexOf('\n');
            if (end < 0 && !connection_closed)
                return refusal_state::maybe;
            if (end < 0)
                end = text.size();
            if (line)
                *line = QString::fromLatin1(text.left(end)).trimmed();
            return refusal_state::refused;
        }
        if (word.startsWith(text))
            return connection_closed ? refusal_state::none : refusal_state::maybe;
    }
    return refusal_state::none;
}

session::session()
{
    static const telnet_telopt_t options[] = {
        {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
        {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
        {com_port_option, TELNET_WILL, TELNET_DONT},
        {-1, 0, 0},
    };
    m_telnet = telnet_init(options, &session::on_event, 0, this);
}

session::~session()
{
    if (m_telnet)
        telnet_free(m_telnet);
}

void session::start()
{
    telnet_negotiate(m_telnet, TELNET_WILL, com_port_option);
    telnet_negotiate(m_telnet, TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_negotiate(m_telnet, TELNET_DO, TELNET_TELOPT_BINARY);
    telnet_negotiate(m_telnet, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(m_telnet, TELNET_DO, TELNET_TELOPT_SGA);
}

void session::feed(const char* bytes, qsizetype size)
{
    if (bytes && size > 0)
        telnet_recv(m_telnet, bytes, size_t(size));
}

QByteArray session::take_data()
{
    QByteArray out;
    out.swap(m_data);
    return out;
}

QList<reply> session::take_replies()
{
    QList<reply> out;
    out.swap(m_replies);
    return out;
}

QString session::take_protocol_errors()
{
    QString out;
    out.swap(m_error);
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
    if (cmd == set_baudrate) {
        body[1] = char(value >> 24);
        body[2] = char(value >> 16);
        body[3] = char(value >> 8);
        body[4] = char(value);
        size = 5;
    } else {
        body[1] = char(value);
    }
    telnet_subnegotiation(m_telnet, com_port_option, body, size);
    return m_out.size() - before;
}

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
    case TELNET_EV_SUBNEGOTIATION: {
        if (event.sub.telopt != com_port_option || event.sub.size < 1)
            break;
        const auto* b = reinterpret_cast<const unsigned char*>(event.sub.buffer);
        if (b[0] < server_offset)
            break; // a client command: not for us
        reply r;
        r.command = quint8(b[0] - server_offset);
        r.payload = QByteArray(event.sub.buffer + 1, qsizetype(event.sub.size - 1));
        if (r.command == set_baudrate && event.sub.size >= 5)
            r.value = quint32(b[1]) << 24 | quint32(b[2]) << 16 | quint32(b[3]) << 8 | quint32(b[4]);
        else if (event.sub.size >= 2)
            r.value = b[1];
        m_replies.append(r);
        break;
    }
    case TELNET_EV_WARNING:
    case TELNET_EV_ERROR:
        if (!m_error.isEmpty())
            m_error += QLatin1Char('\n');
        m_error += QString::fromUtf8(event.error.msg);
        break;
    default:
        break;
    }
}

} // namespace zr_rfc2217
