#include "monitor_options.h"

#include <QSerialPort>

#include <cmath>
#include <limits>

namespace {

struct named_value
{
    const char* name;
    int value;
};

const named_value parities[] = {
    {"none", QSerialPort::NoParity},   {"even", QSerialPort::EvenParity},
    {"odd", QSerialPort::OddParity},   {"space", QSerialPort::SpaceParity},
    {"mark", QSerialPort::MarkParity},
};

const named_value stop_bits[] = {
    {"1", QSerialPort::OneStop},
    {"1.5", QSerialPort::OneAndHalfStop},
    {"2", QSerialPort::TwoStop},
};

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
    static const QStringList names = {QStringLiteral("--baud"), QStringLiteral("--parity"),
                                      QStringLiteral("--data-bits"), QStringLiteral("--stop-bits"),
                                      QStringLiteral("--duration")};
    return names.contains(name);
}

QString apply_value(const QString& name, const QString& value, monitor_options* o)
{
    if (name == QLatin1String("--baud")) {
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
        o->duration_ms = qMax(1, int(std::lround(seconds * 1000)));
    }
    return QString();
}

} // namespace

QString demo_port_name()
{
    return QStringLiteral("ttyUSB0");
}

parsed_options parse_options(const QStringList& args)
{
    parsed_options result;
    monitor_options& o = result.options;
    auto fail = [&](const QString& text) {
        result.error = text;
        return result;
    };
    bool raw = false;
    bool frame = false;
    bool list = false;
    QStringList ports;

    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
            o.what = monitor_options::action::help;
            return result;
        }
        if (!arg.startsWith(QLatin1Char('-'))) {
            ports << arg;
            continue;
        }
        QString name = arg;
        QString value;
        bool has_value = false;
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
                value = args[++i];
            }
            const QString error = apply_value(name, value, &o);
            if (!error.isEmpty())
                return fail(error);
            continue;
        }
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
        else
            return fail(QStringLiteral("unknown option %1").arg(arg));
    }

    if (raw && frame)
        return fail(QStringLiteral("--raw and --frame exclude each other"));
    if (ports.size() > 1)
        return fail(QStringLiteral("one port at a time, not %1").arg(ports.join(QLatin1Char(' '))));
    if (!ports.isEmpty()) {
        // People copy the device path; the library wants the port's name.
        o.port = ports.first();
        if (o.port.startsWith(QLatin1String("/dev/")))
            o.port = o.port.mid(5);
        if (o.port.isEmpty() || o.port.contains(QLatin1Char('/')))
            return fail(QStringLiteral("\"%1\" is not a port name (try --list)").arg(ports.first()));
    }
    if (list) {
        o.what = monitor_options::action::list;
        return result;
    }
    if (o.port.isEmpty()) {
        if (!o.demo)
            return fail(QStringLiteral("which port? (--list shows them, --demo needs none)"));
        o.port = demo_port_name();
    }
    o.frame_mode = frame || (o.demo && !raw);
    return result;
}

QString usage_text()
{
    return QStringLiteral(
        "Usage: zrserial-monitor PORT [options]\n"
        "       zrserial-monitor --list\n"
        "       zrserial-monitor --demo [PORT] [options]\n"
        "\n"
        "Opens a serial port through zrSerial and prints, with a timestamp, every\n"
        "state report and everything received. Lines typed on standard input are sent.\n"
        "PORT is the name the system lists (ttyUSB0; /dev/ttyUSB0 is taken as well).\n"
        "\n"
        "Line settings:\n"
        "  --baud N          bits per second (default 9600)\n"
        "  --parity P        none, even, odd, space or mark (default none)\n"
        "  --data-bits N     5, 6, 7 or 8 (default 8)\n"
        "  --stop-bits N     1, 1.5 or 2 (default 1)\n"
        "Data mode:\n"
        "  --raw             byte blocks, shown as hex and ASCII (default for a port)\n"
        "  --frame           24-byte frames, one line per decoded frame (default for --demo)\n"
        "Other:\n"
        "  --reconnect       reopen the port every 5 s after its device went away\n"
        "  --list            list the system's serial ports and exit\n"
        "  --demo            run against a simulated device on a virtual port of its own,\n"
        "                    which streams frames with some noise and echoes what it gets;\n"
        "                    needs root or user namespaces\n"
        "  --duration S      end after S seconds, even if the input ends sooner\n"
        "  -h, --help        show this help and exit\n"
        "\n"
        "Input, one line at a time:\n"
        "  raw mode          text is sent as typed, with the escapes \\r \\n \\t \\\\ \\xHH;\n"
        "                    hex: 01 02 ff  sends those bytes\n"
        "  frame mode        up to nine numbers (decimal or 0x hex): the user byte, then\n"
        "                    up to eight data words, the rest 0; e.g. 7 1 2 0x30\n"
        "Without --duration the monitor ends on Ctrl-C, or one second after its input\n"
        "ends (Ctrl-D).\n"
        "\n"
        "Exit codes:\n"
        "  0  ok\n"
        "  1  other failure, e.g. the demo cannot make its virtual port\n"
        "  2  bad usage\n"
        "  3  unknown port: the system lists no port of that name\n"
        "  4  the port is listed but could not be opened\n");
}
