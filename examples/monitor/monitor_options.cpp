// SPDX-License-Identifier: MIT
#include "monitor_options.h"

#include "dump_format.h"
#include "typed_line.h"

#include <QSerialPort>

#include <cmath>
#include <limits>

namespace {

// One row of a word-to-number table. look_up() goes from word to number for the command line,
// while flow_name() searches flows the other way and takes the first match, so numbers in that
// table have to stay distinct.
struct named_value
{
    const char* name;
    int value;
};

// The numbers are QSerialPort values and go into the options unconverted. The words are spelled
// out again in the error text of apply_value() and in usage_text(), so a new row has to be added
// there too.
const named_value parities[] = {
    {"none", QSerialPort::NoParity},   {"even", QSerialPort::EvenParity},
    {"odd", QSerialPort::OddParity},   {"space", QSerialPort::SpaceParity},
    {"mark", QSerialPort::MarkParity},
};

// The values are 0, 1 and 2 without a gap. The menu's flow control key relies on that: it steps to
// the next one by counting modulo 3.
const named_value flows[] = {
    {"none", QSerialPort::NoFlowControl},
    {"hardware", QSerialPort::HardwareControl},
    {"software", QSerialPort::SoftwareControl},
};

// Only 0 and 1 can come from here, so the -1 that dtr and rts start with keeps meaning "not
// given", which is different from "off".
const named_value switches[] = {{"off", 0}, {"on", 1}};

// Like named_value, but for bytes. They are copied as a C string, up to the terminating NUL, so an
// entry of this table cannot contain a NUL byte.
struct named_eol
{
    const char* name;
    const char* bytes;
};

const named_eol eols[] = {{"cr", "\r"}, {"lf", "\n"}, {"crlf", "\r\n"}, {"none", ""}};

// The stored number is the QSerialPort value, not the count of bits: "1.5" becomes 3 while "2"
// becomes 2. Code that needs a length has to compare with the enumerators, as char_tenth_bits()
// does.
const named_value stop_bits[] = {
    {"1", QSerialPort::OneStop},
    {"1.5", QSerialPort::OneAndHalfStop},
    {"2", QSerialPort::TwoStop},
};

// Takes the table by reference to an array, so its length is deduced and cannot get out of step
// with the rows. The match is exact and case-sensitive: "Even" is not found. On false, *value
// keeps what it had, normally the default.
template <size_t N>
bool look_up(const named_value (&table)[N], const QString& text, int* value)
{
    for (const named_value& entry : table) {
        if (text == QLatin1String(entry.name)) {
            *value = entry.value;
            return true;
        }
    }
    return false;
}

// Parses in 64 bits and only then checks the range, so a number too large for an int is refused
// instead of wrapping: "3000000000" parses, then fails against a high of 2147483647. The fixed
// base 10 refuses "0x10" and reads "010" as ten. *value is written on success only.
bool to_int(const QString& text, int low, int high, int* value)
{
    bool ok = false;
    const qlonglong n = text.toLongLong(&ok, 10);
    if (!ok || n < low || n > high)
        return false;
    *value = int(n);
    return true;
}

// Options that take a value, as "--name value" or "--name=value".
bool takes_value(const QString& name)
{
    // This list and the chain in apply_value() have to name the same options. A name found only
    // here would have its value accepted and ignored, since the chain ends in "no error"; a name
    // found only there would be reported as unknown. --lines is absent because its value is
    // optional, and parse_options() handles it by itself.
    static const QStringList names = {QStringLiteral("--baud"), QStringLiteral("--parity"),
                                      QStringLiteral("--data-bits"), QStringLiteral("--stop-bits"),
                                      QStringLiteral("--duration"), QStringLiteral("--eol"),
                                      QStringLiteral("--log"), QStringLiteral("--send-file"),
                                      QStringLiteral("--flow"), QStringLiteral("--dtr"),
                                      QStringLiteral("--rts"), QStringLiteral("--break-ms"),
                                      QStringLiteral("--ca"), QStringLiteral("--cert"),
                                      QStringLiteral("--key"), QStringLiteral("--peer-name"),
                                      QStringLiteral("--idle-gap"), QStringLiteral("--request-timeout"),
                                      QStringLiteral("--pulse-ms"), QStringLiteral("--capture")};
    return names.contains(name);
}

// Checks one value and stores it in the options. It returns the error text, or an empty string on
// success, so callers test isEmpty(). An option given twice simply overwrites the earlier value.
// parse_options() also calls it with "--baud" for a rate given as the second plain argument.
QString apply_value(const QString& name, const QString& value, monitor_options* o)
{
    if (name == QLatin1String("--baud")) {
        // Zero is refused along with negative numbers; the upper end is whatever an int holds,
        // since which rates work is for the port to say.
        if (!to_int(value, 1, std::numeric_limits<int>::max(), &o->baud_rate))
            return QStringLiteral("--baud needs a positive number of bits per second, not \"%1\"").arg(value);
    } else if (name == QLatin1String("--parity")) {
        if (!look_up(parities, value, &o->parity))
            return QStringLiteral("--parity is one of none, even, odd, space, mark, not \"%1\"").arg(value);
    } else if (name == QLatin1String("--data-bits")) {
        if (!to_int(value, 5, 8, &o->data_bits))
            return QStringLiteral("--data-bits is 5, 6, 7 or 8, not \"%1\"").arg(value);
    } else if (name == QLatin1String("--stop-bits")) {
        if (!look_up(stop_bits, value, &o->stop_bits))
            return QStringLiteral("--stop-bits is 1, 1.5 or 2, not \"%1\"").arg(value);
    } else if (name == QLatin1String("--duration")) {
        bool ok = false;
        const double seconds = value.toDouble(&ok);
        // A day at most keeps the milliseconds within an int.
        if (!ok || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400)
            return QStringLiteral("--duration needs a number of seconds above 0, not \"%1\"").arg(value);
        // Rounded to the nearest millisecond but never to 0, because 0 means "no time limit".
        // "1.5" gives 1500; "0.0001" is 0.1 ms, rounds to 0 and is raised to 1. The longest, 86400
        // seconds, gives 86400000, which fits an int.
        o->duration_ms = qMax(1, int(std::lround(seconds * 1000)));
    } else if (name == QLatin1String("--eol")) {
        // A flag is needed to notice an unknown word: eol already holds a valid default, so its
        // content cannot tell whether an entry matched.
        bool found = false;
        for (const named_eol& entry : eols) {
            if (value == QLatin1String(entry.name)) {
                o->eol = entry.bytes;
                found = true;
            }
        }
        if (!found)
            return QStringLiteral("--eol is one of cr, lf, crlf, none, not \"%1\"").arg(value);
    } else if (name == QLatin1String("--log") || name == QLatin1String("--send-file")) {
        // Reached with "--log=" or an empty argument. An empty path is how the options say "not
        // given", so storing one would silently drop the request instead of reporting it.
        if (value.isEmpty())
            return QStringLiteral("%1 needs a file name").arg(name);
        (name == QLatin1String("--log") ? o->log_path : o->send_file) = value;
    } else if (name == QLatin1String("--capture")) {
        // Refused for the same reason: monitor_session::begin() takes an empty capture path to
        // mean that no capture is wanted.
        if (value.isEmpty())
            return QStringLiteral("--capture needs a file name");
        o->capture_path = value;
    } else if (name == QLatin1String("--flow")) {
        if (!look_up(flows, value, &o->flow))
            return QStringLiteral("--flow is one of none, hardware, software, not \"%1\"").arg(value);
    } else if (name == QLatin1String("--dtr") || name == QLatin1String("--rts")) {
        // Both options share the table and the message; only the field written differs, and it is
        // picked here by name.
        if (!look_up(switches, value, name == QLatin1String("--dtr") ? &o->dtr : &o->rts))
            return QStringLiteral("%1 is on or off, not \"%2\"").arg(name, value);
    } else if (name == QLatin1String("--idle-gap")) {
        // The kind is set before the number is checked, which does no harm because a bad number
        // makes parse_options() fail as a whole. 0 is a valid number here: it selects the gap of
        // 3.5 characters.
        o->framing.kind = zr_framing_kind::idle_gap;
        if (!to_int(value, 0, 10000000, &o->framing.gap_us))
            return QStringLiteral("--idle-gap needs 0 (3.5 characters) to 10000000 microseconds, not \"%1\"").arg(value);
    } else if (name == QLatin1String("--request-timeout")) {
        // An hour at most: a longer wait is a mistake.
        if (!to_int(value, 1, 3600000, &o->request_timeout_ms))
            return QStringLiteral("--request-timeout needs 1 to 3600000 milliseconds, not \"%1\"").arg(value);
    } else if (name == QLatin1String("--pulse-ms")) {
        if (!to_int(value, 1, 60000, &o->pulse_ms))
            return QStringLiteral("--pulse-ms needs 1 to 60000 milliseconds, not \"%1\"").arg(value);
    } else if (name == QLatin1String("--break-ms")) {
        // A minute at most: a longer break is a mistake, not a signal.
        if (!to_int(value, 1, 60000, &o->break_ms))
            return QStringLiteral("--break-ms needs 1 to 60000 milliseconds, not \"%1\"").arg(value);
    } else if (name == QLatin1String("--ca") || name == QLatin1String("--cert") || name == QLatin1String("--key")
               || name == QLatin1String("--peer-name")) {
        if (value.isEmpty())
            return QStringLiteral("%1 needs a %2").arg(name, name == QLatin1String("--peer-name")
                                                                 ? QStringLiteral("name")
                                                                 : QStringLiteral("file name"));
        // The last branch needs no test of its own: the enclosing condition lets in just these
        // four names, so what is left is --peer-name. A fifth name added there needs a branch
        // here, or its value would land in peer_name.
        QString* target = name == QLatin1String("--ca")     ? &o->ca_file
                          : name == QLatin1String("--cert") ? &o->cert_file
                          : name == QLatin1String("--key")  ? &o->key_file
                                                            : &o->peer_name;
        *target = value;
    }
    return QString();
}

// A delimiter for --lines: cr, lf, crlf, or bytes with escapes (\r \n \t \0 \\ \xHH).
bool delimiter_of(const QString& text, QByteArray* delimiter)
{
    // The words are tested before parse_raw_line() gets the text, since to that function they
    // would be ordinary letters to match in the data.
    if (text == QLatin1String("cr") || text == QLatin1String("lf") || text == QLatin1String("crlf")) {
        *delimiter = text == QLatin1String("cr") ? "\r" : text == QLatin1String("lf") ? "\n" : "\r\n";
        return true;
    }
    const typed_line line = parse_raw_line(text);
    // An empty delimiter is refused, as no line could be told to end with it. Text that parses to
    // anything but bytes is refused in the same way, and *delimiter keeps its value.
    if (line.what != typed_line::kind::bytes || line.bytes.isEmpty())
        return false;
    *delimiter = line.bytes;
    return true;
}

// The next argument is --lines' delimiter when it looks like one, not a port.
bool looks_like_delimiter(const QString& text)
{
    // Decides whether the argument after --lines belongs to it. In "--lines crlf ttyUSB0" crlf is
    // taken; in "--lines ttyUSB0" the name stays a port and the delimiter keeps its default. A
    // plain character such as ";" is not recognised here and has to be written as "--lines=;",
    // which does not pass this test.
    return text == QLatin1String("cr") || text == QLatin1String("lf") || text == QLatin1String("crlf")
        || text.startsWith(QLatin1Char('\\'));
}

} // namespace

// Text for the "opening at" line and similar messages. For lines it shows the delimiter through
// escaped_bytes(), so that control characters do not reach the screen as such.
QString framing_name(const zr_framing& framing)
{
    switch (framing.kind) {
    case zr_framing_kind::lines:
        return QStringLiteral("lines ending in ") + escaped_bytes(framing.delimiter);
    case zr_framing_kind::slip:
        return QStringLiteral("SLIP");
    case zr_framing_kind::cobs:
        return QStringLiteral("COBS");
    case zr_framing_kind::length_prefixed:
        return QStringLiteral("length-prefixed");
    case zr_framing_kind::idle_gap:
        // A gap of 0 is not "no gap" but the setting that depends on the baud rate, so it gets a
        // wording of its own.
        return framing.gap_us > 0 ? QStringLiteral("idle gap of %1 us").arg(framing.gap_us)
                                  : QStringLiteral("idle gap of 3.5 characters");
    default:
        return QStringLiteral("none");
    }
}

bool is_local_name(const QString& name)
{
    return !name.contains(QLatin1String("://"));
}

QString demo_port_name()
{
    return QStringLiteral("ttyUSB0");
}

// Works in two stages. The loop only collects options and plain arguments; the checks that combine
// several of them come after it, so the order on the command line does not matter to them. The
// first error found ends the parsing, and its text is the only one returned.
parsed_options parse_options(const QStringList& args)
{
    parsed_options result;
    monitor_options& o = result.options;
    // Returns a copy of the result with the error set. The options in it are as far as parsing
    // got, so a caller has to look at the error before using them.
    auto fail = [&](const QString& text) {
        result.error = text;
        return result;
    };
    bool raw = false;
    bool frame = false;
    bool list = false;
    bool version = false;
    bool baud_given = false;
    bool text = false;
    bool hex = false;
    // Counts occurrences rather than kinds, so "--slip --slip" counts 2 and is refused just like
    // "--slip --cobs".
    int framings = 0;
    QStringList ports;

    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        // Help wins at once and leaves the rest of the arguments unread, but an error in an
        // earlier argument has already been returned. After an option that takes a value, "-h" is
        // consumed as that value and is not seen here.
        if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
            o.what = monitor_options::action::help;
            return result;
        }
        // An empty argument does not start with a dash either, so it is kept as a port; the check
        // of the port name further down then refuses it.
        if (!arg.startsWith(QLatin1Char('-'))) {
            ports << arg;
            continue;
        }
        QString name = arg;
        QString value;
        bool has_value = false;
        // Splits at the first equals sign, so "--log=a=b" gives the value "a=b". Arguments with a
        // single dash are not split and stay whole.
        const int eq = arg.indexOf(QLatin1Char('='));
        if (arg.startsWith(QLatin1String("--")) && eq > 0) {
            name = arg.left(eq);
            value = arg.mid(eq + 1);
            has_value = true;
        }
        if (takes_value(name)) {
            if (!has_value) {
                if (i + 1 >= args.size())
                    return fail(QStringLiteral("%1 needs a value").arg(name));
                // The next argument is taken whatever it looks like: "--log --raw" logs to a file
                // named "--raw". Advancing i keeps the loop from reading it again as an option.
                value = args[++i];
            }
            // Remembered because the options cannot tell later whether 9600 was asked for or is
            // the default; the "PORT BAUD" form needs to know.
            baud_given = baud_given || name == QLatin1String("--baud");
            framings += name == QLatin1String("--idle-gap");
            const QString error = apply_value(name, value, &o);
            if (!error.isEmpty())
                return fail(error);
            continue;
        }
        if (name == QLatin1String("--lines")) {
            ++framings;
            o.framing.kind = zr_framing_kind::lines;
            // Only a next argument that looks like a delimiter is consumed. With no value at all,
            // the delimiter stays as zr_framing initialises it.
            if (!has_value && i + 1 < args.size() && looks_like_delimiter(args[i + 1])) {
                value = args[++i];
                has_value = true;
            }
            if (has_value && !delimiter_of(value, &o.framing.delimiter))
                return fail(QStringLiteral("--lines takes cr, lf, crlf or bytes with escapes such as \\r\\n, not \"%1\"")
                                .arg(value));
            continue;
        }
        // Options with values have left the loop body by now, so something like "--raw=1" ends
        // here instead of being treated as "--raw".
        if (has_value)
            return fail(QStringLiteral("%1 takes no value").arg(name));
        if (name == QLatin1String("--raw"))
            raw = true;
        else if (name == QLatin1String("--frame"))
            frame = true;
        else if (name == QLatin1String("--list"))
            list = true;
        else if (name == QLatin1String("--demo"))
            o.demo = true;
        else if (name == QLatin1String("--reconnect"))
            o.reconnect = true;
        else if (name == QLatin1String("--modem-lines"))
            o.lines = true;
        else if (name == QLatin1String("--version"))
            version = true;
        else if (name == QLatin1String("--echo"))
            o.echo = true;
        else if (name == QLatin1String("--text"))
            text = true;
        else if (name == QLatin1String("--hex"))
            hex = true;
        else if (name == QLatin1String("--escapes"))
            o.escapes = true;
        else if (name == QLatin1String("--no-timestamps"))
            o.timestamps = false;
        else if (name == QLatin1String("--slip") || name == QLatin1String("--cobs")) {
            ++framings;
            o.framing.kind = name == QLatin1String("--slip") ? zr_framing_kind::slip : zr_framing_kind::cobs;
        } else if (name == QLatin1String("--request"))
            o.request = true;
        else
            return fail(QStringLiteral("unknown option %1").arg(arg));
    }

    // Comes before the checks on combinations, so "--version --raw --frame" still shows the
    // version. Errors met inside the loop have been returned earlier.
    if (version) {
        o.what = monitor_options::action::version;
        return result;
    }
    if (raw && frame)
        return fail(QStringLiteral("--raw and --frame exclude each other"));
    if (text && hex)
        return fail(QStringLiteral("--text and --hex exclude each other"));
    if (framings > 1)
        return fail(QStringLiteral("one of --lines, --slip, --cobs and --idle-gap at a time"));
    // A reply can only be recognised as a whole message, so requests need one of the framings.
    if (o.request && framings == 0)
        return fail(QStringLiteral("--request needs messages: add --lines, --slip, --cobs or --idle-gap"));
    o.text = text;
    // "PORT BAUD", as other serial terminals take it.
    if (ports.size() == 2 && !ports[1].isEmpty() && ports[1].at(0).isDigit()) {
        // A rate given in both ways is refused even if the two agree, rather than letting one of
        // them win by position.
        if (baud_given)
            return fail(QStringLiteral("the baud rate is given twice, as %1 and with --baud").arg(ports[1]));
        // Goes through the same check as --baud. "115200x" starts with a digit, so it is reported
        // as a bad rate and not as a second port.
        const QString error = apply_value(QStringLiteral("--baud"), ports[1], &o);
        if (!error.isEmpty())
            return fail(error);
        // Taken out so that the check for more than one port, which follows, counts real ports
        // only: "ttyUSB0 115200" leaves one, "ttyUSB0 ttyUSB1" still has two and fails.
        ports.removeLast();
    }
    if (ports.size() > 1)
        return fail(QStringLiteral("one port at a time, not %1").arg(ports.join(QLatin1Char(' '))));
    if (!ports.isEmpty()) {
        // Every name goes to the library as it is: a listed name, a path
        // (links followed), usb:VID:PID[:SERIAL] or a URL.
        o.port = ports.first();
        // URLs are exempt from the path rule because they contain slashes. Otherwise a slash is
        // only allowed in a name that begins with one: "/dev/ttyUSB0" and "ttyUSB0" pass,
        // "dev/ttyUSB0" is refused.
        const bool url = o.port.contains(QLatin1String("://"));
        if (!url && (o.port.isEmpty() || (o.port.contains(QLatin1Char('/')) && !o.port.startsWith(QLatin1Char('/')))))
            return fail(QStringLiteral("\"%1\" is not a port name: a path starts with / (try --list)")
                            .arg(ports.first()));
    }
    // Listing needs no port, so it has to return before the check that demands one.
    if (list) {
        o.what = monitor_options::action::list;
        return result;
    }
    if (o.port.isEmpty()) {
        if (!o.demo)
            return fail(QStringLiteral("which port? (--list shows them, --demo needs none)"));
        o.port = demo_port_name();
    }
    if (o.tls_given() && !o.port.startsWith(QLatin1String("rfc2217s://"))
        && !o.port.startsWith(QLatin1String("tcps://")))
        return fail(QStringLiteral("--ca, --cert, --key and --peer-name are for rfc2217s:// and tcps:// ports"));
    // True when exactly one of the two is given: a certificate is of no use without its key, nor a
    // key without its certificate.
    if (o.cert_file.isEmpty() != o.key_file.isEmpty())
        return fail(QStringLiteral("--cert and --key go together"));
    // --frame always selects frame mode, and --demo does so unless told otherwise: "--demo" gives
    // frames, "--demo --raw" and "--demo --lines" give raw bytes. --raw with --frame has been
    // refused above.
    o.frame_mode = frame || (o.demo && !raw && framings == 0);
    // Only an explicit --frame can fail here, since the demo's default already requires that no
    // framing was given.
    if (o.frame_mode && framings > 0)
        return fail(QStringLiteral("messages are cut from raw bytes: --lines, --slip, --cobs and --idle-gap "
                                   "do not go with --frame"));
    // A port in frame mode drops byte blocks: the file would not be sent.
    if (o.frame_mode && !o.send_file.isEmpty())
        return fail(QStringLiteral("--send-file sends bytes as they are, in raw mode only (add --raw)"));
    return result;
}

// The defaults and limits in this text are typed by hand. When a default in monitor_options, a
// range in apply_value() or the session's default break changes, the matching line here has to
// change with it.
QString usage_text()
{
    return QStringLiteral(
        "Usage: zrserial-monitor PORT [BAUD] [options]\n"
        "       zrserial-monitor --list\n"
        "       zrserial-monitor --demo [PORT] [options]\n"
        "\n"
        "Opens a serial port through zrSerial and prints, with a timestamp, every\n"
        "state report and everything received, and sends what it is given.\n"
        "PORT goes to the library as it is: the name the system lists (ttyUSB0), a path\n"
        "(/dev/ttyUSB0, /dev/pts/3, /dev/serial/by-id/..., a link to a terminal),\n"
        "usb:VID:PID or usb:VID:PID:SERIAL (ids in hex), loop://NAME, or a network port\n"
        "such as tcp://host:port, rfc2217://host:port or, over TLS, rfc2217s://host:port.\n"
        "\n"
        "Line settings:\n"
        "  --baud N, BAUD    bits per second (default 9600)\n"
        "  --parity P        none, even, odd, space or mark (default none)\n"
        "  --data-bits N     5, 6, 7 or 8 (default 8)\n"
        "  --stop-bits N     1, 1.5 or 2 (default 1)\n"
        "Line control:\n"
        "  --flow F          none, hardware (RTS/CTS) or software (XON/XOFF)\n"
        "  --dtr on|off      drive DTR, at every open\n"
        "  --rts on|off      drive RTS, at every open (not with hardware flow control)\n"
        "  --break-ms N      send a break of N ms once the port is open; also the\n"
        "                    length of the menu's break (default 250)\n"
        "  --pulse-ms N      how long the menu's DTR and RTS pulses last (default 100)\n"
        "TLS ports (rfc2217s://host:port, tcps://host:port), always verified:\n"
        "  --ca F            trust the authorities in PEM file F instead of the system's\n"
        "                    (a self-signed server: its own certificate)\n"
        "  --cert F          the client certificate (PEM), for servers that ask for one\n"
        "  --key F           its private key (PEM, no passphrase; readable by you alone)\n"
        "  --peer-name N     the name the server's certificate carries, if not the host\n"
        "Data mode:\n"
        "  --raw             byte blocks (default for a port)\n"
        "  --frame           24-byte frames, one line per decoded frame (default for --demo)\n"
        "  --hex             raw mode: received blocks as hex and ASCII dumps (default)\n"
        "  --text            raw mode: received bytes as text, UTF-8 included; control\n"
        "                    bytes and what is not UTF-8 as \\r \\t \\xHH\n"
        "  --no-timestamps   text: no time before each line\n"
        "Messages (raw mode; each received message on a line of its own):\n"
        "  --lines [DELIM]   lines ending in DELIM: cr, lf (the default), crlf, or bytes\n"
        "                    with escapes such as \\r\\n; sent lines get it appended\n"
        "  --slip            SLIP packets (RFC 1055)\n"
        "  --cobs            COBS packets, each ending in a zero byte\n"
        "  --idle-gap US     a message ends after US microseconds of silence (0: 3.5\n"
        "                    characters at the baud rate)\n"
        "  --request         each line sent is a request: its reply, or that none came\n"
        "                    in time, is shown with the time it took from when it went out\n"
        "  --request-timeout MS  how long a request waits for its reply (default 2000)\n"
        "Sending:\n"
        "  --eol E           what Enter sends: cr, lf, crlf or none (default lf)\n"
        "  --echo            show what is sent\n"
        "  --escapes         piped input: lines with escapes, as typed lines are (below)\n"
        "  --send-file F     send the file's bytes as they are, paced for the line, read as\n"
        "                    they are sent (a FIFO, or a file that does not end, works)\n"
        "Other:\n"
        "  --reconnect       when the device goes away, wait for it (the port is reopened\n"
        "                    every 5 s); without it a lost port ends the monitor (code 5)\n"
        "  --modem-lines     show each change of CTS, DSR, DCD and RI (Ctrl-T l shows\n"
        "                    them at any time)\n"
        "  --log F           append what is shown to F, every line time-stamped; if F\n"
        "                    cannot be written, the log ends there and the exit code is 1\n"
        "  --capture F       write the port's traffic, both ways, with times and modem\n"
        "                    lines, to F as a pcap file (tshark and Wireshark read it;\n"
        "                    zrserial-replay plays it back); F is replaced, mode 0600\n"
        "  --list            list the system's serial ports, with the other names that\n"
        "                    open each (usb:VID:PID..., /dev/serial/by-id/...), and exit\n"
        "  --demo            run against a simulated device on a virtual port of its own,\n"
        "                    which streams frames with some noise and echoes what it gets;\n"
        "                    needs root or user namespaces\n"
        "  --duration S      end after S seconds, even if the input ends sooner\n"
        "  --version         show the version and exit\n"
        "  -h, --help        show this help and exit\n"
        "\n"
        "On a terminal, keys are sent as they are typed (Enter as --eol says):\n"
        "  Ctrl-]            exit\n"
        "  Ctrl-T then a key the menu: b break, d DTR, r RTS, D and R pulse DTR or RTS\n"
        "                    (--pulse-ms), f flow control, + and - baud rate up or down,\n"
        "                    p parity, i data bits, o stop bits (each the next value;\n"
        "                    one the port refuses is shown and the old kept), w type\n"
        "                    bytes in hex (asks them), e echo, x text or hex, n end of\n"
        "                    line, u send a file (asks its name), s statistics,\n"
        "                    l modem lines, Ctrl-T itself, h help\n"
        "In frame mode a line is edited first and sent on Enter.\n"
        "\n"
        "Piped input is sent as it is, in raw mode. Lines instead, in frame mode or\n"
        "with --escapes:\n"
        "  raw mode          text with the escapes \\r \\n \\t \\0 \\\\ \\xHH, then --eol;\n"
        "                    hex: 01 02 ff  sends just those bytes\n"
        "  frame mode        up to nine numbers (decimal or 0x hex): the user byte, then\n"
        "                    up to eight data words, the rest 0; e.g. 7 1 2 0x30\n"
        "Without --duration the monitor ends on Ctrl-] (on a terminal, where Ctrl-C goes\n"
        "to the device), on SIGINT, SIGTERM or SIGHUP, or one second after its piped\n"
        "input ends and its file is sent.\n"
        "\n"
        "Exit codes:\n"
        "  0  ok\n"
        "  1  other failure, e.g. the demo cannot make its virtual port, or a write to\n"
        "     standard output or the log failed\n"
        "  2  bad usage\n"
        "  3  unknown port: the system lists no port of that name\n"
        "  4  the port is listed but could not be opened\n"
        "  5  the port was lost (its device went away) without --reconnect\n");
}

// The version is joined to the text at compile time, so ZRSERIAL_VERSION has to be a string
// literal.
QString version_text()
{
    return QStringLiteral("zrserial-monitor " ZRSERIAL_VERSION);
}

// The way back from the number. -1, which stands for "not given", is in no row and so comes out as
// "default".
QString flow_name(int flow)
{
    for (const named_value& entry : flows)
        if (entry.value == flow)
            return QLatin1String(entry.name);
    return QStringLiteral("default");
}

// Compares the whole sequence, so "\r\n" is not mistaken for "cr". Bytes that no entry has are
// shown in hex: a tab would give "09".
QString eol_name(const QByteArray& eol)
{
    for (const named_eol& entry : eols)
        if (eol == entry.bytes)
            return QLatin1String(entry.name);
    return QString::fromLatin1(eol.toHex());
}

// Tenths of a bit keep 1.5 stop bits a whole number. 8 data bits, no parity and 1 stop bit give (1
// + 8 + 0) * 10 + 10 = 100; 7 data bits with parity and 1.5 stop bits give (1 + 7 + 1) * 10 + 15 =
// 105.
int char_tenth_bits(const monitor_options& o)
{
    const int parity = o.parity == QSerialPort::NoParity ? 0 : 1;
    const int stop = o.stop_bits == QSerialPort::OneAndHalfStop ? 15 : o.stop_bits == QSerialPort::TwoStop ? 20 : 10;
    return (1 + o.data_bits + parity) * 10 + stop;
}

int bytes_per_tick(const monitor_options& o, int tick_ms)
{
    // Bits per second times the tick, divided by the bits of a character; the factors 10 and 1000
    // are for the tenths and the milliseconds. 9600 baud, 100 tenths and 20 ms give 1920000 /
    // 100000 = 19 bytes. The arithmetic is in 64 bits because a high rate would overflow an int.
    const qint64 bytes = qint64(o.baud_rate) * 10 * tick_ms / (qint64(char_tenth_bits(o)) * 1000);
    // At 300 baud a tick of 20 ms comes to 0.6 bytes, which the division cuts to 0; without the
    // lower bound a file would make no progress. The upper bound of 1 MiB also makes the
    // conversion to int exact.
    return int(qBound(qint64(1), bytes, qint64(1) << 20));
}
