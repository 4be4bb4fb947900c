// SPDX-License-Identifier: MIT
// zrserial-replay: plays a capture (zr_serial_manager::start_capture(),
// zrserial-monitor --capture) back as the device, on a pseudo-terminal that
// a host opens by its path.
#include "vport_playback.h"
#include "zr_pcap.h"

#include <QCoreApplication>
#include <QFile>

#include <cmath>
#include <cstdio>

namespace {

constexpr int exit_played = 0;
constexpr int exit_differs = 1; // the host sent other bytes, or not all of them
constexpr int exit_usage = 2;
constexpr int exit_bad_file = 3;

const char usage[] =
    "usage: zrserial-replay FILE [--speed X] [--expect]\n"
    "Plays the device's side of the capture FILE (what the port received) on a\n"
    "new pseudo-terminal, whose path it prints, with the capture's timing: an\n"
    "answer waits until the host has sent what preceded it in the capture.\n"
    "  --speed X   X times as fast (0.5: half as fast); default 1\n"
    "  --expect    compare what the host sends with what the capture sent;\n"
    "              the first difference ends the replay with its offset and bytes\n"
    "Exit codes: 0 played (and, with --expect, the host sent the same), 1 the host\n"
    "sent other bytes or fewer, 2 bad usage, 3 a file that cannot be played.\n";

// A negative value stands for no byte at all; 10 gives 0x0a.
QString byte_text(int b)
{
    return b < 0 ? QStringLiteral("nothing") : QStringLiteral("0x%1").arg(b, 2, 16, QLatin1Char('0'));
}

// Messages go to standard error, so during a replay standard output carries the terminal's path
// alone and a script can read it from there.
void say(const QString& text)
{
    std::fprintf(stderr, "zrserial-replay: %s\n", qPrintable(text));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString path;
    vport::playback_options options;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            std::fputs(usage, stdout);
            return exit_played;
        }
        if (a == QLatin1String("--expect")) {
            options.expect = true;
        } else if (a == QLatin1String("--speed") || a.startsWith(QLatin1String("--speed="))) {
            // Takes "--speed=2" and "--speed 2"; the second form also steps i past the value. With
            // no value left the string is empty, fails the conversion and ends as a usage error.
            const QString value = a.contains(QLatin1Char('=')) ? a.section(QLatin1Char('='), 1)
                                                                : (++i < args.size() ? args[i] : QString());
            bool ok = false;
            options.speed = value.toDouble(&ok);
            if (!ok || !std::isfinite(options.speed) || options.speed <= 0 || options.speed > 1000) {
                say(QStringLiteral("--speed needs a number above 0 and up to 1000, not \"%1\"").arg(value));
                return exit_usage;
            }
        } else if (a.startsWith(QLatin1String("-")) || !path.isEmpty()) {
            // Reached by an unknown option and by a second file name, as just one capture is
            // played.
            std::fputs(usage, stderr);
            return exit_usage;
        } else {
            path = a;
        }
    }
    if (path.isEmpty()) {
        std::fputs(usage, stderr);
        return exit_usage;
    }

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        say(QStringLiteral("%1: %2").arg(path, file.errorString()));
        return exit_bad_file;
    }
    // The capture is read and checked whole before a terminal is made, so a bad file ends the
    // program before any path is printed.
    const zr_pcap::read_result capture = zr_pcap::read_file(file.readAll());
    if (!capture.ok) {
        say(QStringLiteral("%1: offset %2: %3").arg(path).arg(capture.error_offset).arg(capture.error));
        return exit_bad_file;
    }

    vport::pseudo_terminal terminal;
    QString why;
    if (!terminal.open(&why)) {
        say(why);
        // Failing to get a pseudo-terminal shares its exit code with a file that cannot be played;
        // the message tells them apart.
        return exit_bad_file;
    }
    std::printf("%s\n", qPrintable(terminal.path()));
    // Standard output is buffered when it is a pipe. Without the flush, a program waiting for the
    // path to open would not see it while the replay runs.
    std::fflush(stdout);

    const vport::playback_result result = vport::play_capture(terminal.fd(), capture.records, options);
    // The terminal goes away when the program ends, so the host is given time to read the last
    // bytes first, whether the replay succeeded or not.
    terminal.wait_until_read(options.wait_ms);
    if (result.ok) {
        say(QStringLiteral("played %1 bytes; the host sent %2").arg(result.played).arg(result.host_bytes));
        return exit_played;
    }
    // An offset of 0 or more means the failure is tied to one sent byte; a negative one leaves
    // only the error text to print. With 0x41 expected and got at -1, the message ends "the
    // capture has 0x41, the host sent nothing".
    if (result.offset >= 0) {
        say(QStringLiteral("%1: at offset %2 of the sent bytes the capture has %3, the host sent %4")
                .arg(result.error).arg(result.offset).arg(byte_text(result.expected), byte_text(result.got)));
    } else {
        say(result.error);
    }
    return exit_differs;
}
