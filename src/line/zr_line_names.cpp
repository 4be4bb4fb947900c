// SPDX-License-Identifier: MIT
#include "zr_line_names.h"

#include <QHostAddress>
#include <QStringList>

#include <iterator>

namespace {

// Turns the text of a port name into a zr_line_name: its kind, its parts, or the reason it is
// refused. A name with a scheme is looked up in one table, a path or usb: name in another, and the
// row found supplies both the kind and the function that parses the rest. Those functions write
// their reason into the refusal field, which is what valid() looks at. A name that matches neither
// form stays a listed local port. parse_remote_name() runs the same parser and then lets only
// network kinds through.
const QLatin1String scheme_separator("://");

// Always returns false, so that a check can store its reason and leave in one statement; a null
// why drops the text.
bool fail(QString* why, const QString& text)
{
    if (why)
        *why = text;
    return false;
}

// ASCII only, unlike QChar::isDigit(), which also accepts the digits of other scripts.
bool is_digit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

bool is_letter(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

bool valid_ipv4(const QString& host)
{
    const QStringList parts = host.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString& p : parts) {
        // At most three digits keeps toInt() below from overflowing. A leading zero is refused
        // because some address parsers read such a part as octal.
        if (p.isEmpty() || p.size() > 3 || (p.size() > 1 && p[0] == QLatin1Char('0')))
            return false;
        for (QChar c : p)
            if (!is_digit(c))
                return false;
        if (p.toInt() > 255)
            return false;
    }
    return true;
}

// Letters, digits and hyphens in dot-separated labels of 1-63 characters,
// no label starting or ending with a hyphen.
bool valid_host_name(const QString& host)
{
    if (host.isEmpty() || host.size() > 253)
        return false;
    // split() keeps empty parts, so "a..b" and a trailing dot both produce an empty label and are
    // refused.
    for (const QString& label : host.split(QLatin1Char('.'))) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith(QLatin1Char('-'))
            || label.endsWith(QLatin1Char('-')))
            return false;
        for (QChar c : label)
            if (!is_letter(c) && !is_digit(c) && c != QLatin1Char('-'))
                return false;
    }
    return true;
}

// HOST:PORT behind a network scheme.
bool parse_host_port(const QString& rest, QString* host, quint16* port, QString* why)
{
    QString h;
    QString port_text;
    if (rest.startsWith(QLatin1Char('['))) {
        const int close = rest.indexOf(QLatin1Char(']'));
        if (close < 0)
            return fail(why, QStringLiteral("unclosed [ in the host"));
        // For "[::1]:80" close is 4, so the host is the 3 characters from index 1, the colon is
        // expected at 5 and the port text starts at 6.
        h = rest.mid(1, close - 1);
        QHostAddress address;
        // setAddress() takes IPv4 as well, hence the protocol check, and may take a scope such as
        // "%eth0", hence the one for '%'.
        if (h.isEmpty() || !address.setAddress(h) || address.protocol() != QAbstractSocket::IPv6Protocol
            || h.contains(QLatin1Char('%')))
            return fail(why, QStringLiteral("\"%1\" is not an IPv6 address").arg(h));
        if (rest.mid(close + 1, 1) != QLatin1String(":"))
            return fail(why, QStringLiteral("no :PORT after the host"));
        port_text = rest.mid(close + 2);
    } else {
        // The last colon is the separator, so a bare "::1:80" leaves "::1" as the host, which
        // fails the check below and gets the hint about brackets.
        const int colon = rest.lastIndexOf(QLatin1Char(':'));
        if (colon < 0)
            return fail(why, QStringLiteral("no :PORT after the host"));
        h = rest.left(colon);
        port_text = rest.mid(colon + 1);
        if (h.isEmpty())
            return fail(why, QStringLiteral("no host"));
        bool numeric = true;
        for (QChar c : h)
            if (!is_digit(c) && c != QLatin1Char('.'))
                numeric = false;
        if (numeric ? !valid_ipv4(h) : !valid_host_name(h))
            return fail(why, QStringLiteral("\"%1\" is not a host name or address (IPv6 goes in [ ])").arg(h));
    }

    if (port_text.isEmpty())
        return fail(why, QStringLiteral("no port number"));
    for (QChar c : port_text)
        if (!is_digit(c))
            return fail(why, QStringLiteral("\"%1\" is not a port number").arg(port_text));
    // The length is tested first, so toInt() sees at most 99999. Refusing a leading zero rules out
    // port 0 as well as spellings like "080".
    if (port_text.size() > 5 || port_text[0] == QLatin1Char('0') || port_text.toInt() > 65535)
        return fail(why, QStringLiteral("port %1 is not in 1-65535").arg(port_text));
    *host = h;
    *port = quint16(port_text.toInt());
    return true;
}

constexpr int loop_name_max = 64;

bool parse_loop_name(const QString& rest, zr_line_name* out)
{
    if (rest.isEmpty())
        return fail(&out->refusal, QStringLiteral("no name after loop://"));
    if (rest.size() > loop_name_max)
        return fail(&out->refusal, QStringLiteral("loop name longer than %1 characters").arg(loop_name_max));
    for (QChar c : rest)
        if (!is_letter(c) && !is_digit(c) && c != QLatin1Char('.') && c != QLatin1Char('_') && c != QLatin1Char('-'))
            return fail(&out->refusal,
                        QStringLiteral("\"%1\" is not a loop name: letters, digits, '.', '_' and '-' only").arg(rest));
    out->loop_name = rest;
    return true;
}

bool parse_network(const QString& rest, zr_line_name* out)
{
    return parse_host_port(rest, &out->host, &out->port, &out->refusal);
}

bool parse_hex_id(const QString& text, quint16* id)
{
    if (text.isEmpty() || text.size() > 4)
        return false;
    bool ok = false;
    // Four hex digits reach at most 0xFFFF, so the value fits the 16-bit id. toUInt() accepts a
    // sign, which is why signs are refused separately.
    const uint value = text.toUInt(&ok, 16);
    if (!ok || text.startsWith(QLatin1Char('+')) || text.startsWith(QLatin1Char('-')))
        return false;
    *id = quint16(value);
    return true;
}

constexpr int usb_serial_max = 126; // a USB string descriptor holds at most 126 characters

// VID:PID or VID:PID:SERIAL after "usb:"; the serial is everything after
// the second colon, as the device reports it.
bool parse_usb_name(const QString& rest, zr_line_name* out)
{
    const int first = rest.indexOf(QLatin1Char(':'));
    if (first < 0)
        return fail(&out->refusal, QStringLiteral("expected usb:VID:PID or usb:VID:PID:SERIAL"));
    // For "1a2b:3c4d:X:1" first is 4 and second is 9, so the product id is the 4 characters from
    // index 5 and the serial is "X:1", its own colon kept.
    const int second = rest.indexOf(QLatin1Char(':'), first + 1);
    const QString vid = rest.left(first);
    const QString pid = second < 0 ? rest.mid(first + 1) : rest.mid(first + 1, second - first - 1);
    if (!parse_hex_id(vid, &out->usb_vendor))
        return fail(&out->refusal, QStringLiteral("\"%1\" is not a USB vendor id (1 to 4 hex digits)").arg(vid));
    if (!parse_hex_id(pid, &out->usb_product))
        return fail(&out->refusal, QStringLiteral("\"%1\" is not a USB product id (1 to 4 hex digits)").arg(pid));
    // The serial stays empty here and so matches any device with these ids. A trailing colon with
    // nothing after it is refused below instead of silently meaning the same.
    if (second < 0)
        return true;
    const QString serial = rest.mid(second + 1);
    if (serial.isEmpty())
        return fail(&out->refusal, QStringLiteral("no serial number after the last ':'"));
    if (serial.size() > usb_serial_max)
        return fail(&out->refusal, QStringLiteral("serial number longer than %1 characters").arg(usb_serial_max));
    for (QChar c : serial)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return fail(&out->refusal, QStringLiteral("a control character in the serial number"));
    out->usb_serial = serial;
    return true;
}

// The system takes a path up to its first NUL: one inside would open
// another path than the name says.
bool parse_path(const QString& rest, zr_line_name* out)
{
    if (rest.contains(QChar(0)))
        return fail(&out->refusal, QStringLiteral("a NUL character in the path"));
    // Nothing is stored: rest has lost its leading '/', and the whole path is already in
    // out->text.
    return true;
}

// Names of this system's ports that say how to find them: a prefix, its
// kind, and how the rest reads.
struct local_form
{
    const char* prefix;
    zr_line_kind kind;
    bool (*parse_rest)(const QString& rest, zr_line_name* out);
};

// Tried in order, and the first matching prefix wins.
const local_form local_forms[] = {
    {"/", zr_line_kind::path, parse_path},
    {"usb:", zr_line_kind::usb, parse_usb_name},
};

// The schemes, each with its kind and how the rest of the name reads.
struct scheme
{
    const char* name;
    zr_line_kind kind;
    bool (*parse_rest)(const QString& rest, zr_line_name* out);
    bool tls = false;
};

// Rows that leave out the last value get tls = false. An alias is simply a second row with the
// same kind and parser.
const scheme schemes[] = {
    {"loop", zr_line_kind::loop, parse_loop_name},
    {"rfc2217", zr_line_kind::rfc2217, parse_network},
    {"tcp", zr_line_kind::tcp, parse_network},
    {"socket", zr_line_kind::tcp, parse_network},
    {"rfc2217s", zr_line_kind::rfc2217, parse_network, true},
    {"tcps", zr_line_kind::tcp, parse_network, true},
};

const scheme* find_scheme(const QString& name)
{
    const int sep = name.indexOf(scheme_separator);
    if (sep < 0)
        return nullptr;
    const QString given = name.left(sep);
    for (const scheme& s : schemes)
        if (given == QLatin1String(s.name))
            return &s;
    return nullptr;
}

QString unknown_scheme(const QString& name)
{
    return QStringLiteral("unknown scheme \"%1\": expected rfc2217, tcp, socket, rfc2217s or tcps")
        .arg(name.left(name.indexOf(scheme_separator)));
}

} // namespace

bool looks_remote(const QString& name) { return name.contains(scheme_separator); }

zr_line_name zr_parse_line_name(const QString& name)
{
    zr_line_name out;
    out.text = name;
    // A leading '/' goes first, so a path that happens to contain "://" is still taken as a path.
    if (!looks_remote(name) || name.startsWith(QLatin1Char('/'))) {
        for (const local_form& f : local_forms) {
            const QLatin1String prefix(f.prefix);
            if (!name.startsWith(prefix))
                continue;
            out.kind = f.kind;
            // The returned bool can be ignored, since a failure has left its reason in
            // out.refusal.
            f.parse_rest(name.mid(prefix.size()), &out);
            break;
        }
        return out;
    }
    const scheme* s = find_scheme(name);
    if (!s) {
        // The kind makes network() true, so parse_remote_name() gets past its kind check and
        // reports this refusal.
        out.kind = zr_line_kind::tcp; // a network name, badly spelt
        out.refusal = unknown_scheme(name);
        return out;
    }
    out.kind = s->kind;
    out.tls = s->tls;
    s->parse_rest(name.mid(name.indexOf(scheme_separator) + scheme_separator.size()), &out);
    return out;
}

bool parse_remote_name(const QString& name, zr_line_kind* k, QString* host, quint16* port, QString* why)
{
    if (!looks_remote(name))
        return fail(why, QStringLiteral("no scheme: expected rfc2217://, tcp://, socket://, rfc2217s:// or tcps://"));
    const zr_line_name parsed = zr_parse_line_name(name);
    if (!parsed.network())
        return fail(why, unknown_scheme(name));
    if (!parsed.valid())
        return fail(why, parsed.refusal);
    // Outputs are written only from here on, after the last check that can fail.
    if (k)
        *k = parsed.kind;
    if (host)
        *host = parsed.host;
    if (port)
        *port = parsed.port;
    return true;
}
