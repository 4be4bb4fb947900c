// SPDX-License-Identifier: MIT
// zrserial-monitor: a small serial monitor on zrSerial's public API.
#include "demo_device.h"
#include "dump_format.h"
#include "monitor_options.h"
#include "monitor_session.h"
#include "port_list.h"
#include "raw_terminal.h"
#include "screen_output.h"
#include "vport_rig.h"
#include "zr_serial_manager.h"

#include <QCoreApplication>
#include <QTimer>

#include <clocale>
#include <csignal>
#include <memory>
#include <unistd.h>

namespace {

constexpr int demo_typing_delay_ms = 1000;

volatile std::sig_atomic_t g_quit_asked = 0;

void ask_quit(int)
{
    // The terminal first: the loop may not get round to it.
    raw_terminal::restore();
    g_quit_asked = 1;
}

// Ctrl-C, SIGTERM and a hang-up end the event loop, so that the port is
// closed and the manager released as usual.
void quit_on_signals(QCoreApplication* app)
{
    struct sigaction action = {};
    action.sa_handler = ask_quit;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    auto* poll = new QTimer(app);
    QObject::connect(poll, &QTimer::timeout, app, [] {
        if (g_quit_asked)
            QCoreApplication::exit(exit_ok);
    });
    poll->start(100);
}

// Whether the terminal takes UTF-8; what came from outside is escaped for it.
bool g_utf8 = false;

// text is escaped; hint, the monitor's own words, goes on a line of its own.
int fail(const QString& text, int code, const QString& hint = QString())
{
    QString line = QStringLiteral("zrserial-monitor: ") + shown_text(text, g_utf8) + QLatin1Char('\n');
    if (!hint.isEmpty())
        line += hint + QLatin1Char('\n');
    QString ignored; // nowhere left to say that standard error failed
    screen_output::write_all(STDERR_FILENO, line.toLocal8Bit(), &ignored);
    return code;
}

// Text for standard output as it is; false (and said) when it cannot be written.
bool write_out(const QString& text)
{
    QString error;
    if (screen_output::write_all(STDOUT_FILENO, text.toLocal8Bit(), &error))
        return true;
    fail(QStringLiteral("cannot write to standard output: ") + error, exit_failure);
    return false;
}

bool say(const QString& text)
{
    return write_out(shown_text(text, g_utf8) + QLatin1Char('\n'));
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything is printed, a usage error included; QCoreApplication
    // takes the locale the same way later.
    std::setlocale(LC_ALL, "");
    g_utf8 = screen_output::locale_is_utf8();
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const parsed_options parsed = parse_options(args);
    if (!parsed.error.isEmpty())
        return fail(parsed.error, exit_usage, QStringLiteral("Try zrserial-monitor --help."));
    const monitor_options& options = parsed.options;
    if (options.what == monitor_options::action::help)
        return write_out(usage_text()) ? exit_ok : exit_failure;
    if (options.what == monitor_options::action::version)
        return say(version_text()) ? exit_ok : exit_failure;

    // The demo's port lives in a private mount namespace, which has to be
    // made before QCoreApplication or any thread exists.
    if (options.demo && !vport::enter_sandbox())
        return fail(QStringLiteral(
                        "the demo cannot run on this machine: it makes its virtual port in a private "
                        "mount namespace, and the system refused one (%1). Run it as root where "
                        "namespaces are allowed (a container needs CAP_SYS_ADMIN, e.g. --privileged), "
                        "or allow user namespaces (sysctl kernel.unprivileged_userns_clone=1).")
                        .arg(vport::unavailable_reason()),
                    exit_failure);

    QCoreApplication app(argc, argv);
    std::unique_ptr<demo_device> device;
    if (options.demo) {
        QString why;
        device = demo_device::start(options.port, &why);
        if (!device)
            return fail(QStringLiteral("the demo cannot make its virtual port %1: %2").arg(options.port, why),
                        exit_failure);
        if (!say(QStringLiteral("demo: a simulated device is on /dev/%1, a virtual port only this program sees;"
                                " it sends a frame every 250 ms with some noise and echoes what it gets")
                     .arg(options.port)))
            return exit_failure;
    }

    if (options.what == monitor_options::action::list) {
        // Each line escapes what the system and the devices say.
        const QStringList lines = port_list_lines(*zr_singleton<zr_serial_manager>::instance(), g_utf8);
        zr_singleton<zr_serial_manager>::uninstance();
        const QString text = lines.isEmpty() ? QStringLiteral("no serial ports found") : lines.join(QLatin1Char('\n'));
        return write_out(text + QLatin1Char('\n')) ? exit_ok : exit_failure;
    }

    quit_on_signals(&app);
    if (options.duration_ms > 0)
        QTimer::singleShot(options.duration_ms, &app, [] { QCoreApplication::exit(exit_ok); });

    int code;
    int frames;
    qint64 bytes;
    {
        monitor_session session(options, zr_singleton<zr_serial_manager>::instance(), ::isatty(STDIN_FILENO) == 1,
                                g_utf8);
        code = session.begin();
        if (options.demo) {
            // Show the way out as well as the way in, even when nobody types.
            const QString line = options.frame_mode ? QStringLiteral("7 1 2 3 4 5 6 7 8")
                                                    : QStringLiteral("hello\\r\\n");
            QTimer::singleShot(demo_typing_delay_ms, &app, [&session, line] {
                say(QStringLiteral("demo: typing \"%1\"").arg(line));
                session.send_line(line);
            });
        }
        if (code < 0)
            code = app.exec();
        session.end();
        // A failed log, or a file that could not be read, once all else went well.
        if (code == exit_ok)
            code = session.failure_code();
        frames = session.frames_received();
        bytes = session.bytes_received();
    }
    zr_singleton<zr_serial_manager>::uninstance();

    if (device) {
        device->stop();
        const demo_device::counts sent = device->sent();
        if (!say(QStringLiteral("demo: the device sent %1 frames, %2 more with a wrong checksum (which hosts"
                           " drop) and %3 noise bytes, and echoed %4 bytes; the monitor got %5")
                .arg(sent.frames)
                .arg(sent.damaged_frames)
                .arg(sent.noise_bytes)
                .arg(sent.echoed_bytes)
                .arg(options.frame_mode ? QStringLiteral("%1 frames").arg(frames)
                                        : QStringLiteral("%1 bytes").arg(bytes))))
            return exit_failure;
    }
    return code;
}
