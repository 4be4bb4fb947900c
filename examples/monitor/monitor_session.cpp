// SPDX-License-Identifier: MIT
#include "monitor_session.h"

#include "port_list.h"
#include "raw_terminal.h"
#include "screen_output.h"
#include "typed_line.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTime>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <unistd.h>

namespace {

// What is typed after the input ends may still draw a reply.
constexpr int linger_after_input_ms = 1000;
// A file is handed over in pieces this far apart.
constexpr int file_tick_ms = 20;
// A further piece of a file waits while the port holds this many pieces
// not yet written: the line, not the file, sets the pace of reading.
constexpr int pieces_queued_at_most = 2;
// Leaving waits this long at most for what was sent to reach the line.
constexpr int drain_limit_ms = 2000;
// How often leave() looks at the port's queue. With the limit above, that is about a hundred looks
// before it gives up.
constexpr int drain_poll_ms = 20;
// The menu's break when --break-ms gives none.
constexpr int default_break_ms = 250;

// The numbers are those of QSerialPort::Parity, which has no 1. A value not listed is shown as a
// number rather than hidden.
QString parity_name(int parity)
{
    switch (parity) {
    case 0: return QStringLiteral("none");
    case 2: return QStringLiteral("even");
    case 3: return QStringLiteral("odd");
    case 4: return QStringLiteral("space");
    case 5: return QStringLiteral("mark");
    }
    return QString::number(parity);
}

// QSerialPort stores 1.5 stop bits as 3, so that one value needs translating; 1 and 2 stand for
// themselves.
QString stop_bits_name(int stop_bits)
{
    return stop_bits == 3 ? QStringLiteral("1.5") : QString::number(stop_bits);
}

QString on_off(bool on)
{
    return on ? QStringLiteral("on") : QStringLiteral("off");
}

// "115200 baud, 8 data bits, parity none, 1 stop bits"
QString settings_text(const monitor_options& o)
{
    return QStringLiteral("%1 baud, %2 data bits, parity %3, %4 stop bits")
        .arg(o.baud_rate)
        .arg(o.data_bits)
        .arg(parity_name(o.parity), stop_bits_name(o.stop_bits));
}

// The rates the menu steps through; a rate between two steps to the next.
const int baud_steps[] = {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

// Only the sign of step counts. The comparisons are strict, so a listed rate moves on to its
// neighbour and a rate in between goes to the nearest step on that side: from 100000, up gives
// 115200 and down gives 57600. At 921600 going up stays there, as does going down at 300.
int next_baud(int now, int step)
{
    const int count = int(sizeof baud_steps / sizeof baud_steps[0]);
    if (step > 0) {
        for (int rate : baud_steps)
            if (rate > now)
                return rate;
        return baud_steps[count - 1];
    }
    // Searches from the top, so that the first rate found below the present one is the closest.
    for (int i = count - 1; i >= 0; --i)
        if (baud_steps[i] < now)
            return baud_steps[i];
    return baud_steps[0];
}

// A refusal comes as a port_error soon after the request, or not at all:
// at once from this system's terminals, once the server answered (or
// did not) from a network port.
constexpr int local_refusal_wait_ms = 500;
// Used for names that is_local_name() says are not local. It is longer because the refusal has to
// travel back from the server before it can be reported.
constexpr int network_refusal_wait_ms = 3000;

} // namespace

// Only connects the signals and takes over the options; begin() does the opening. With this as the
// context object, the connections end with the session, so no handler runs on a destroyed one.
monitor_session::monitor_session(const monitor_options& options, zr_serial_manager* manager, bool interactive,
                                 bool utf8)
    : m_options(options),
      m_manager(manager),
      m_interactive(interactive),
      m_utf8(utf8),
      m_shown_port(shown_text(options.port, utf8)),
      m_keys(options.eol),
      m_view(utf8)
{
    // Connected before open(): an unknown name is reported from inside it.
    // The manager lives on this thread, so these connections are direct.
    connect(manager, &zr_serial_manager::signal_state_changed, this, &monitor_session::on_state);
    // The signal has two overloads that differ in what they carry: blocks of bytes go to
    // on_block(), decoded frames to on_frame(). qOverload picks one, since the bare name would be
    // ambiguous.
    connect(manager, qOverload<const QString&, QSharedPointer<QByteArray>>(&zr_serial_manager::signal_data_recv),
            this, &monitor_session::on_block);
    connect(manager, qOverload<const QString&, QSharedPointer<ZrSerialFrame>>(&zr_serial_manager::signal_data_recv),
            this, &monitor_session::on_frame);
    connect_events();
    // A negative value means the option was not given; the level then stays as the member was
    // initialised, and begin() does not send it to the port.
    if (m_options.dtr >= 0)
        m_dtr = m_options.dtr == 1;
    if (m_options.rts >= 0)
        m_rts = m_options.rts == 1;
}

monitor_session::~monitor_session()
{
    // Restored here as well as in end(), so that the shell does not get back a terminal in raw
    // mode if the session is destroyed without end() having run.
    raw_terminal::restore();
    if (m_log >= 0)
        ::close(m_log);
}

// Every handler first compares the port name, because the events object is the manager's and its
// signals name the port they are about.
void monitor_session::connect_events()
{
    zr_port_events* events = m_manager->events();
    connect(events, &zr_port_events::port_lost, this, [this](const QString& name, const QString& reason) {
        if (name != m_options.port)
            return;
        // Cleared before anything is printed. From here on send_bytes() refuses, and a file being
        // sent pauses, since its may_send hook looks at this flag.
        m_open = false;
        print(QStringLiteral("lost: ") + reason);
        if (m_options.reconnect) {
            print(QStringLiteral("waiting for the device to come back"));
            return;
        }
        complain(QStringLiteral("%1 went away (--reconnect waits for it instead)").arg(m_shown_port));
        QCoreApplication::exit(exit_port_lost);
    });
    connect(events, &zr_port_events::port_restored, this, [this](const QString& name) {
        if (name != m_options.port)
            return;
        // Enough to let a paused file go on. Input is not started again: it has been running since
        // the port first opened.
        m_open = true;
        print(QStringLiteral("restored: the port is open again"));
    });
    connect(events, &zr_port_events::port_added, this, [this](const QString& name) {
        if (name == m_options.port)
            print(QStringLiteral("plugged in: the system lists the port"));
    });
    connect(events, &zr_port_events::port_removed, this, [this](const QString& name) {
        if (name == m_options.port)
            print(QStringLiteral("unplugged: the system no longer lists the port"));
    });
    connect(events, &zr_port_events::port_lines_changed, this, [this](const QString& name, int lines) {
        if (name == m_options.port)
            print(QStringLiteral("lines changed: ") + lines_text(lines));
    });
    connect(events, &zr_port_events::port_error, this, [this](const QString& name, const QString& reason) {
        if (name != m_options.port)
            return;
        complain(QStringLiteral("%1: %2").arg(m_shown_port, reason));
        // Set only between a request for new line settings and its settling, so an error at any
        // other time is just shown.
        if (m_settings_before) {
            // The change asked for is the only one not settled: the port
            // kept the settings before it, and so does what is shown. Stop
            // bits it refused are not offered again (this system's
            // terminals take no 1.5).
            if (m_options.stop_bits != m_settings_before->stop_bits)
                m_refused_stop_bits.insert(m_options.stop_bits);
            // Only these four fields are put back. Copying all the options would also undo an
            // echo, text or end-of-line change made from the menu while the answer was awaited.
            m_options.baud_rate = m_settings_before->baud_rate;
            m_options.parity = m_settings_before->parity;
            m_options.data_bits = m_settings_before->data_bits;
            m_options.stop_bits = m_settings_before->stop_bits;
            m_settings_before.reset();
            // Otherwise the timer would fire later and announce that the settings hold, right
            // after they were reported as refused.
            m_settings_timer->stop();
            print(QStringLiteral("line settings refused; kept %1").arg(settings_text(m_options)));
        }
    });
}

// Returns -1 when the port is being opened and the event loop should run, or the exit code to end
// with. The steps go from what can fail without touching the port, the log and the file, through
// the settings that must be in place early, to open() itself.
int monitor_session::begin()
{
    if (!m_options.log_path.isEmpty()) {
        // O_APPEND keeps what earlier runs wrote and puts each write at the end of the file. The
        // mode 0666 is narrowed by the user's umask.
        m_log = ::open(m_options.log_path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (m_log < 0) {
            complain(QStringLiteral("cannot write the log %1: %2")
                         .arg(m_options.log_path, QString::fromLocal8Bit(std::strerror(errno))));
            return exit_failure;
        }
    }
    // Opened now, so that a file that cannot be read ends the monitor
    // before the port is opened; it is read once the port is open.
    if (!m_options.send_file.isEmpty() && !open_file(m_options.send_file))
        return exit_failure;

    tagSerialParam param;
    // The library takes a number here: 1 for byte blocks, 0 for frames.
    param.raw_mode = m_options.frame_mode ? 0 : 1;
    param.com_name = m_options.port;
    param.parity = m_options.parity;
    param.baud_rate = m_options.baud_rate;
    param.data_bits = m_options.data_bits;
    param.stop_bits = m_options.stop_bits;
    if (m_options.reconnect)
        m_manager->set_auto_reconnect(m_options.port, true);
    if (m_options.lines)
        m_manager->set_line_watch(m_options.port, true);
    if (m_options.tls_given()) {
        zr_tls_settings tls;
        tls.ca_file = m_options.ca_file;
        tls.certificate_file = m_options.cert_file;
        tls.private_key_file = m_options.key_file;
        tls.peer_name = m_options.peer_name;
        if (!m_manager->set_tls(m_options.port, tls)) {
            complain(QStringLiteral("cannot use the TLS files given (missing, unreadable or not PEM)"));
            return exit_failure;
        }
    }
    // Set before open(), so that they hold from the first moment on.
    if (m_options.flow >= 0)
        m_manager->set_flow_control(m_options.port, m_options.flow);
    if (m_options.dtr >= 0)
        m_manager->set_dtr(m_options.port, m_dtr);
    if (m_options.rts >= 0)
        m_manager->set_rts(m_options.port, m_rts);
    if (messages())
        m_manager->set_framing(m_options.port, m_options.framing);

    // Only what was asked for is named, so a plain start shows just the line settings and the
    // mode.
    QString control;
    if (m_options.flow >= 0)
        control += QStringLiteral(", flow control ") + flow_name(m_options.flow);
    if (m_options.dtr >= 0)
        control += QStringLiteral(", DTR ") + on_off(m_dtr);
    if (m_options.rts >= 0)
        control += QStringLiteral(", RTS ") + on_off(m_rts);
    if (messages())
        control += QStringLiteral(", messages: ") + framing_name(m_options.framing);
    print(QStringLiteral("opening at %1, %2 mode%3")
              .arg(settings_text(m_options), m_options.frame_mode ? QStringLiteral("frame") : QStringLiteral("raw"),
                   control));
    // Has to be checked by hand: show() calls QCoreApplication::exit() on failure, and that has no
    // effect while no event loop is running.
    if (m_screen_failed)
        return exit_failure;
    // A 0 means that opening has been taken on, not that the port is open. The outcome arrives in
    // on_state(), which starts the input or ends the monitor with exit_open_failed.
    if (m_manager->open(param) == 0) {
        // Its port_error says why it cannot.
        if (!m_options.capture_path.isEmpty() && !m_manager->start_capture(m_options.port, m_options.capture_path)) {
            complain(QStringLiteral("cannot capture to %1").arg(m_options.capture_path));
            return exit_failure;
        }
        return -1;
    }
    // A path, usb: or network name: port_error said why.
    if (m_options.port.contains(QLatin1String("://")) || m_options.port.startsWith(QLatin1Char('/'))
        || m_options.port.startsWith(QLatin1String("usb:"))) {
        complain(QStringLiteral("the library does not open \"%1\"").arg(m_options.port));
        return exit_unknown_port;
    }
    // Only plain names get here. For them a list of the ports present is useful, as the likely
    // cause is a misspelt name or a device that is not plugged in.
    const QStringList present = port_names(*m_manager);
    complain(QStringLiteral("the system lists no port named \"%1\"; %2")
                 .arg(m_options.port,
                      present.isEmpty() ? QStringLiteral("it lists none at all")
                                        : QStringLiteral("it lists ") + present.join(QStringLiteral(", "))));
    return exit_unknown_port;
}

// The order matters. Input stops first, then the terminal is restored, so that the last output is
// printed in its normal mode. Text held back by the view is flushed, an unfinished line is ended
// so that the shell's prompt starts on a new one, and a running file is stopped before its port is
// closed.
void monitor_session::end()
{
    if (m_input)
        m_input->setEnabled(false);
    raw_terminal::restore();
    show_received(m_view.flush());
    if (m_mid_line)
        show(QStringLiteral("\n"));
    if (m_sender && !m_sender->ended()) {
        m_sender->stop();
        print(QStringLiteral("stopped sending the file %1 after %2 bytes").arg(m_sender->path()).arg(m_sender->sent()));
    }
    // The port may be unknown to the manager by now, or may never have been registered, for
    // instance when begin() failed early.
    if (m_manager->getcomNames().contains(m_options.port))
        m_manager->close(m_options.port);
}

// Everything for standard output passes through here, and the same text goes to the log. It also
// keeps m_mid_line, which tells the others whether the cursor stands at the start of a line.
void monitor_session::show(const QString& text)
{
    if (text.isEmpty())
        return;
    m_mid_line = !text.endsWith(QLatin1Char('\n'));
    // After one failed write the screen is not tried again. The flag is set before complain() is
    // called because complain() may call show() itself, which would otherwise repeat the failing
    // write. The log still gets the text.
    if (!m_screen_failed) {
        QString error;
        if (!screen_output::write_all(STDOUT_FILENO, text.toLocal8Bit(), &error)) {
            // Nobody sees what the monitor shows: nothing to go on for.
            m_screen_failed = true;
            m_failed = true;
            complain(QStringLiteral("cannot write to standard output: ") + error);
            QCoreApplication::exit(exit_failure);
        }
    }
    write_log(text);
}

// Received text may come in the middle of a question to the user. The question's line is then
// ended, the text shown, and the question drawn again below it by ask_again().
void monitor_session::show_received(const QString& text)
{
    if (text.isEmpty())
        return;
    if (m_prompt)
        show(QStringLiteral("\n"));
    // The last argument tells whether this text begins a line. A line that arrives in two blocks
    // thus gets one time stamp, at its start, and none in the middle.
    if (m_options.timestamps)
        show(stamp_lines(text, time_stamp(QTime::currentTime()) + QLatin1Char(' '), !m_mid_line));
    else
        show(text);
    ask_again();
}

// Draws the open question again, with what has been typed so far, after other output has pushed it
// away. It does nothing when no question is open, so the output functions call it without asking
// first.
void monitor_session::ask_again()
{
    if (!m_prompt)
        return;
    if (m_mid_line)
        show(QStringLiteral("\n"));
    show(QStringLiteral("file: ") + m_prompt->typed());
}

void monitor_session::write_log(const QString& text)
{
    if (m_log < 0)
        return;
    // Written at once, so a killed monitor leaves a whole log.
    QString error;
    // m_stamper puts the date and time on the lines. The log is in UTF-8 whatever the locale is,
    // while the screen gets the locale's encoding.
    if (screen_output::write_all(m_log, m_stamper.feed(text, QDateTime::currentDateTime()).toUtf8(), &error))
        return;
    // The log ends here rather than going on with a hole in it; the session
    // goes on, since the screen still shows it.
    ::close(m_log);
    // Set before complain() runs, since complain() writes to the log too: with -1 that inner call
    // returns at once instead of failing and complaining again. m_failed records that the run was
    // not a success.
    m_log = -1;
    m_failed = true;
    complain(QStringLiteral("cannot write the log %1: %2; the log ends here, and the monitor will exit with code %3")
                 .arg(m_options.log_path, error)
                 .arg(int(exit_failure)));
}

// Shows an event with the time and the port's name, then any further lines below it without
// either. All of it goes out in one call to show().
void monitor_session::print(const QString& what, const QStringList& more)
{
    // An event line starts a line of its own, even amid received text.
    QString text = m_mid_line ? QStringLiteral("\n") : QString();
    // The three values are put in by one call of arg(), so a "%1" inside the text of the event is
    // not taken for a place to fill.
    text += QStringLiteral("%1 %2 %3\n").arg(time_stamp(QTime::currentTime()), m_shown_port, shown_text(what, m_utf8));
    for (const QString& line : more)
        text += shown_text(line, m_utf8) + QLatin1Char('\n');
    show(text);
    ask_again();
}

// Writes to standard error and not through show(), so it still works when standard output has
// failed. The log gets the same line, which keeps errors in their place among the other output.
void monitor_session::complain(const QString& text)
{
    if (m_mid_line)
        show(QStringLiteral("\n"));
    const QString line = QStringLiteral("zrserial-monitor: %1\n").arg(shown_text(text, m_utf8));
    QString ignored; // standard error is the last resort: nowhere to say it failed
    screen_output::write_all(STDERR_FILENO, line.toLocal8Bit(), &ignored);
    write_log(line);
    ask_again();
}

// Follows the port from opening to closing. The first success starts everything that needs an open
// port; a failure to open ends the monitor with its own exit code.
void monitor_session::on_state(const QString& sn, SerialErrorType err)
{
    if (sn != m_options.port)
        return;
    print(QStringLiteral("state ") + state_text(err));
    if (err == SerialNoError) {
        m_open = true;
        // The same state can come again when the port is reopened. Without this check the break
        // would be sent, the input started and the file begun a second time.
        if (m_started)
            return;
        m_started = true;
        if (m_options.break_ms > 0) {
            if (m_manager->send_break(m_options.port, m_options.break_ms))
                print(QStringLiteral("break of %1 ms").arg(m_options.break_ms));
            else
                complain(QStringLiteral("no break sent"));
        }
        // Input is first read now, so what is typed or piped while the port is opening waits in
        // the terminal or the pipe instead of being refused by send_bytes().
        start_input();
        if (m_sender)
            send_file();
    } else if (err == SerialOpenFailed) {
        m_open = false;
        complain(QStringLiteral("cannot open %1: %2").arg(m_options.port, open_failure_hint()));
        QCoreApplication::exit(exit_open_failed);
    } else if (err == SerialClosed) {
        m_open = false;
    }
}

void monitor_session::on_block(const QString& sn, QSharedPointer<QByteArray> block)
{
    if (sn != m_options.port)
        return;
    m_bytes += block->size();
    // With a framing set, each block is one whole message and gets a line of its own, whatever the
    // text setting says.
    if (messages()) {
        print(QStringLiteral("message %1 bytes: %2").arg(block->size()).arg(escaped_bytes(*block)));
        return;
    }
    // Text goes through m_view, which may hold back bytes until more arrive, such as an unfinished
    // UTF-8 character. A hex dump needs no such memory and shows each block by itself.
    if (m_options.text)
        show_received(m_view.feed(*block));
    else
        print(QStringLiteral("recv %1 bytes").arg(block->size()), hex_dump(*block));
}

void monitor_session::on_frame(const QString& sn, QSharedPointer<ZrSerialFrame> frame)
{
    if (sn != m_options.port)
        return;
    ++m_frames;
    print(QStringLiteral("frame ") + frame_text(*frame));
}

void monitor_session::start_input()
{
    // Fails when the program was started with descriptor 0 closed. A notifier on it would be of no
    // use, so this counts as input that has ended.
    if (::fcntl(STDIN_FILENO, F_GETFL) < 0) { // no standard input at all
        input_ended();
        return;
    }
    if (m_interactive) {
        QString why;
        // Not fatal: the session goes on with keys arriving line by line, as the terminal delivers
        // them.
        if (!raw_terminal::enter(STDIN_FILENO, &why))
            complain(QStringLiteral("the terminal stays in line mode: ") + why);
        print(menu_help());
    }
    m_input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(m_input, &QSocketNotifier::activated, this, &monitor_session::on_input);
}

void monitor_session::on_input()
{
    char chunk[4096];
    // One read per wake-up never blocks; stdin stays as the shell left it.
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    // An interrupted read or one with nothing to give is not the end; the notifier fires again
    // when there is data.
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    // 0 is the end of the input. Other errors are treated alike, since reading again would most
    // likely just fail again.
    if (n <= 0) {
        input_ended();
        return;
    }
    const QByteArray bytes(chunk, int(n));
    if (m_interactive) {
        on_keys(bytes);
        return;
    }
    if (!line_input() && !m_options.escapes) {
        send_bytes(bytes, true); // piped bytes go as they are
        return;
    }
    // Lines may be cut anywhere by the reads. From "ab\r\ncd" the line "ab" is sent, without its
    // carriage return, and "cd" stays in m_pending until the next read completes it or
    // input_ended() sends it as it is.
    m_pending.append(bytes);
    for (int end; (end = m_pending.indexOf('\n')) >= 0;) {
        QByteArray line = m_pending.left(end);
        m_pending.remove(0, end + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        send_typed_line(QString::fromUtf8(line));
    }
}

// One read may hold several keys, and a key may change what the following ones mean. So the state
// is looked at anew for each piece: an open question comes first, then line editing in frame mode,
// then keys sent as typed.
void monitor_session::on_keys(const QByteArray& typed)
{
    QByteArray keys = typed;
    while (!keys.isEmpty()) {
        if (m_prompt) {
            if (!on_prompt_keys(&keys))
                return;
            continue;
        }
        if (line_input()) { // edited, then sent on Enter
            on_frame_keys(keys);
            return;
        }
        // A menu command ends the piece: the keys after it may be the
        // answer to a question it asks.
        int used = 0;
        // feed() reports through used how far it got. If "Ctrl-T u" and a file name arrive
        // together, the feed ends after the command, on_menu() opens the question, and the next
        // round gives the name to it instead of sending it to the device.
        for (const key_action& action : m_keys.feed(keys, &used)) {
            switch (action.what) {
            case key_action::kind::send:
                send_bytes(action.bytes, m_options.echo);
                break;
            case key_action::kind::menu:
                on_menu(action.command);
                break;
            case key_action::kind::quit:
                leave();
                return;
            }
        }
        keys.remove(0, used);
    }
}

// Feeds the open question, removes the keys it used from *keys and acts on the outcome. It returns
// false only when the user quits, which tells on_keys() to drop the rest.
bool monitor_session::on_prompt_keys(QByteArray* keys)
{
    const answer_prompt::result r = m_prompt->feed(*keys);
    keys->remove(0, r.used);
    show(r.screen);
    switch (r.what) {
    case answer_prompt::outcome::typing:
        return true;
    case answer_prompt::outcome::quit:
        m_prompt.reset();
        leave();
        return false;
    case answer_prompt::outcome::cancelled:
        // Closed before printing: print() ends in ask_again(), which would otherwise draw the
        // finished question once more.
        m_prompt.reset();
        print(m_question == question::hex ? QStringLiteral("no bytes sent") : QStringLiteral("no file sent"));
        return true;
    case answer_prompt::outcome::answered: {
        m_prompt.reset();
        if (m_question == question::hex) {
            // The prefix makes parse_raw_line() read the answer as hex digits, so a typed line and
            // this question share one parser and its error texts.
            const typed_line line = parse_raw_line(QStringLiteral("hex:") + r.answer);
            if (line.what == typed_line::kind::error)
                complain(QStringLiteral("not sent: ") + line.error);
            else if (messages())
                send_message(line.bytes);
            else
                send_bytes(line.bytes, true);
            return true;
        }
        // "~/a.bin" becomes the home directory followed by "/a.bin"; "~name/a.bin" is left as it
        // is.
        QString path = r.answer;
        // As a shell would have it, since no shell sees this name.
        if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")))
            path = QDir::homePath() + path.mid(1);
        if (open_file(path))
            send_file();
        return true;
    }
    }
    return true;
}

// The editor sorts what it found in these keys into lines, menu commands and a wish to quit.
// Within one piece of input, lines are therefore sent before commands run, and quitting comes
// last, so a finished line is not lost.
void monitor_session::on_frame_keys(const QByteArray& keys)
{
    const line_editor::result edited = m_editor.feed(keys);
    show(edited.screen);
    for (const QString& line : edited.lines)
        send_typed_line(line);
    for (const char command : edited.menu)
        on_menu(command);
    if (edited.quit)
        leave();
}

// Runs one menu key. Options changed here are written to m_options, which the rest of the session
// reads each time, so they take effect from the next output or key on.
void monitor_session::on_menu(char command)
{
    const QString& port = m_options.port;
    switch (command) {
    case 'b': {
        const int ms = m_options.break_ms > 0 ? m_options.break_ms : default_break_ms;
        if (m_manager->send_break(port, ms))
            print(QStringLiteral("break of %1 ms").arg(ms));
        else
            complain(QStringLiteral("no break sent"));
        return;
    }
    case 'd':
        m_dtr = !m_dtr;
        m_manager->set_dtr(port, m_dtr);
        print(QStringLiteral("DTR ") + on_off(m_dtr));
        return;
    case 'r':
        m_rts = !m_rts;
        m_manager->set_rts(port, m_rts);
        print(QStringLiteral("RTS ") + on_off(m_rts));
        return;
    case 'D':
    case 'R':
        pulse(command == 'D');
        return;
    case '+':
    case '-':
    case 'p':
    case 'i':
    case 'o':
        change_line_settings(command);
        return;
    case 'w':
        // The question is set before the hint is printed, so that ask_again(), at the end of
        // print(), draws its prompt below the hint.
        m_prompt.reset(new answer_prompt);
        m_question = question::hex;
        print(QStringLiteral("send which bytes? hex, e.g. 01 02 ff; Enter sends them; Ctrl-C or an empty line "
                             "sends none"));
        return;
    case 'f':
        // Treats "not given" (-1) as none, so the first press selects hardware: (max(0, -1) + 1) %
        // 3 = 1. From software, 2, it goes back to none.
        m_options.flow = (qMax(0, m_options.flow) + 1) % 3;
        m_manager->set_flow_control(port, m_options.flow);
        print(QStringLiteral("flow control ") + flow_name(m_options.flow));
        return;
    case 'e':
        m_options.echo = !m_options.echo;
        print(QStringLiteral("echo ") + on_off(m_options.echo));
        return;
    case 'x':
        if (m_options.text)
            show_received(m_view.flush()); // what it held back, before hex dumps follow
        m_options.text = !m_options.text;
        print(m_options.text ? QStringLiteral("showing text") : QStringLiteral("showing hex dumps"));
        return;
    case 'u':
        if (m_options.frame_mode) {
            complain(QStringLiteral("a file is sent as it is, in raw mode only"));
        } else if (m_sender && !m_sender->ended()) {
            complain(QStringLiteral("%1 is being sent still").arg(m_sender->path()));
        } else {
            m_prompt.reset(new answer_prompt);
            m_question = question::file;
            print(QStringLiteral("send which file? Enter sends it; Ctrl-C or an empty line sends none"));
        }
        return;
    case 's':
        print(QStringLiteral("statistics"), stats_lines(m_manager->stats(port), m_utf8));
        return;
    case 'l':
        print(QStringLiteral("lines: ") + lines_text(m_manager->line_signals(port)));
        return;
    case 'n': {
        // Finds the present ending and takes the one after it, wrapping around: from "\r" to
        // "\r\n". The index is checked first, so a value not in the table ends the search at 4 and
        // does not read beyond it.
        static const QByteArray order[] = {"\n", "\r", "\r\n", ""};
        int i = 0;
        while (i < 4 && order[i] != m_options.eol)
            ++i;
        m_options.eol = order[(i + 1) % 4];
        // m_keys got its own end of line in the constructor, so it has to be told; changing the
        // option alone would not alter what Enter sends.
        m_keys.set_eol(m_options.eol);
        print(QStringLiteral("Enter sends ") + eol_name(m_options.eol));
        return;
    }
    case 'h':
    case '?':
        print(menu_help());
        return;
    }
    print(QStringLiteral("no such menu key; ") + menu_help());
}

// The options are changed first, then offered to the port, and put back if it refuses. A refusal
// may come at once from set_line_settings() or later as a port_error, so after a successful call
// the old values are kept for a while.
void monitor_session::change_line_settings(char command)
{
    // One change at a time, so that a refusal is known to be this one's.
    if (m_settings_before) {
        complain(QStringLiteral("line settings asked are not settled yet; try again in a moment"));
        return;
    }
    const monitor_options before = m_options;
    monitor_options& o = m_options;
    switch (command) {
    case '+': o.baud_rate = next_baud(o.baud_rate, 1); break;
    case '-': o.baud_rate = next_baud(o.baud_rate, -1); break;
    case 'p': {
        static const int order[] = {0, 2, 3, 4, 5}; // none, even, odd, space, mark
        int i = 0;
        while (i < 5 && order[i] != o.parity)
            ++i;
        // Steps through QSerialPort's parity numbers, which skip 1; a plain increment would hit
        // that gap. From mark, at index 4, (4 + 1) % 5 leads back to none.
        o.parity = order[(i + 1) % 5];
        break;
    }
    // Counts down and wraps around: 8, 7, 6, 5, then 8 again.
    case 'i': o.data_bits = o.data_bits <= 5 ? 8 : o.data_bits - 1; break;
    case 'o': {
        // 1, 1.5, 2, skipping what the port refused
        static const int order[] = {1, 3, 2};
        int i = 0;
        while (i < 3 && order[i] != o.stop_bits)
            ++i;
        // Tries the two other values in turn. With 1 set and 1.5 (stored as 3) refused before, the
        // first step is skipped and the second gives 2. If both were refused, the setting stays as
        // it is.
        for (int step = 1; step < 3; ++step) {
            const int next = order[(i + step) % 3];
            if (!m_refused_stop_bits.contains(next)) {
                o.stop_bits = next;
                break;
            }
        }
        break;
    }
    }
    tagSerialParam param;
    param.raw_mode = o.frame_mode ? 0 : 1;
    param.com_name = o.port;
    param.baud_rate = o.baud_rate;
    param.parity = o.parity;
    param.data_bits = o.data_bits;
    param.stop_bits = o.stop_bits;
    if (!m_manager->set_line_settings(param)) {
        const QString asked = settings_text(o);
        // The text of what was asked is taken before this line, since the options lose it here.
        // Restoring them whole is fine because nothing else has run since the copy was made.
        o = before;
        complain(QStringLiteral("%1 refused (not valid, or the port is not registered); kept %2")
                     .arg(asked, settings_text(o)));
        return;
    }
    // Kept until the port refuses (port_error) or the wait ends: then the
    // settings asked for are taken to hold.
    m_settings_before.reset(new settings_change{before.baud_rate, before.parity, before.data_bits, before.stop_bits});
    if (!m_settings_timer) {
        m_settings_timer = new QTimer(this);
        m_settings_timer->setSingleShot(true);
        connect(m_settings_timer, &QTimer::timeout, this, [this] {
            m_settings_before.reset();
            print(QStringLiteral("line settings hold: ") + settings_text(m_options));
        });
    }
    // Starting the timer again restarts its wait, so the one timer, made at the first change,
    // serves all later ones.
    m_settings_timer->start(is_local_name(o.port) ? local_refusal_wait_ms : network_refusal_wait_ms);
    print(QStringLiteral("line settings asked: ") + settings_text(o));
}

// Drives the line to the opposite of its present level and back after pulse_ms. m_dtr or m_rts
// keeps the resting level meanwhile, so it is the value to go back to.
void monitor_session::pulse(bool dtr)
{
    const QString& port = m_options.port;
    bool& level = dtr ? m_dtr : m_rts;
    const QString line = dtr ? QStringLiteral("DTR") : QStringLiteral("RTS");
    const bool ok = dtr ? m_manager->set_dtr(port, !level) : m_manager->set_rts(port, !level);
    if (!ok) {
        complain(QStringLiteral("no %1 pulse").arg(line));
        return;
    }
    print(QStringLiteral("%1 %2 for %3 ms").arg(line, on_off(!level)).arg(m_options.pulse_ms));
    // Back to the level it had; a toggle meanwhile is overridden.
    const bool back = level;
    // The session is the timer's context, so the way back is dropped if the session is destroyed
    // first. The precise timer is used because the default one may be off by about 5 percent.
    QTimer::singleShot(m_options.pulse_ms, Qt::PreciseTimer, this, [this, dtr, back, line] {
        (dtr ? m_dtr : m_rts) = back;
        if (dtr)
            m_manager->set_dtr(m_options.port, back);
        else
            m_manager->set_rts(m_options.port, back);
        print(QStringLiteral("%1 %2 again").arg(line, on_off(back)));
    });
}

// Ends the monitor without blocking: input is switched off and a timer looks at the port's queue,
// so the event loop goes on writing in the meantime.
void monitor_session::leave()
{
    if (m_input)
        m_input->setEnabled(false);
    // Closing drops what the port has not written yet: the last keys typed
    // before the exit key would be lost.
    auto* poll = new QTimer(this);
    m_leaving.start();
    connect(poll, &QTimer::timeout, this, [this, poll] {
        // Goes on waiting while bytes are queued and the limit has not passed. The limit matters
        // when flow control or a dead line keeps the queue from emptying.
        if (m_manager->stats(m_options.port).bytes_queued > 0 && m_leaving.elapsed() < drain_limit_ms)
            return;
        poll->stop();
        QCoreApplication::exit(exit_ok);
    });
    poll->start(drain_poll_ms);
}

void monitor_session::input_ended()
{
    if (m_input)
        m_input->setEnabled(false);
    // A last line without a newline is still sent. m_pending is filled in the line modes only, so
    // for plain piped bytes there is nothing left over.
    if (!m_pending.isEmpty())
        send_typed_line(QString::fromUtf8(m_pending));
    m_pending.clear();
    m_input_done = true;
    finish_when_done();
}

// Called whenever one of the reasons to stay may have gone: the input ended, a file ended, or a
// request ended. Whichever comes last finds all of them gone and starts the final wait.
void monitor_session::finish_when_done()
{
    // A given duration overrides the end of the input, so this method then leaves the ending to
    // it.
    if (!m_input_done || (m_sender && !m_sender->ended()) || m_options.duration_ms > 0 || m_requests_pending > 0)
        return;
    QTimer::singleShot(linger_after_input_ms, qApp, [] { QCoreApplication::exit(exit_ok); });
}

// Opens the file with a new sender and replaces the old one only when that worked. Sending starts
// separately in send_file(), since begin() opens the file before the port is open.
bool monitor_session::open_file(const QString& path)
{
    auto* sender = new file_sender(this);
    QString error;
    if (!sender->open(path, &error)) {
        delete sender;
        complain(QStringLiteral("cannot read %1: %2").arg(path, error));
        return false;
    }
    delete m_sender; // the last one, ended
    m_sender = sender;
    return true;
}

// Works out the pace and hands the sender its three hooks. At 9600 baud with 8 data bits, no
// parity and 1 stop bit, a piece is 19 bytes every 20 ms, and nothing more is read while 38 or
// more bytes are queued.
void monitor_session::send_file()
{
    const int piece = bytes_per_tick(m_options, file_tick_ms);
    const qint64 queued_at_most = qint64(piece) * pieces_queued_at_most;
    file_sender::hooks hooks;
    // Closed: it waits for the port to come back (with --reconnect).
    hooks.may_send = [this, queued_at_most] {
        return m_open && m_manager->stats(m_options.port).bytes_queued < quint64(queued_at_most);
    };
    // Passing false keeps a long file from filling the screen with dumps; with echo on, the pieces
    // are shown all the same.
    hooks.send = [this](const QByteArray& bytes) { return send_bytes(bytes, false); };
    hooks.ended = [this] { file_ended(); };
    m_sender->start(piece, file_tick_ms, hooks);
}

void monitor_session::file_ended()
{
    if (m_sender->error().isEmpty()) {
        print(QStringLiteral("sent the file %1, %2 bytes").arg(m_sender->path()).arg(m_sender->sent()));
    } else {
        m_failed = true;
        complain(QStringLiteral("cannot read %1: %2; %3 bytes of it were sent")
                     .arg(m_sender->path(), m_sender->error())
                     .arg(m_sender->sent()));
    }
    finish_when_done();
}

// Sorts a finished line by mode. In frame mode it is parsed as numbers; with a framing it becomes
// the payload of one message; otherwise its bytes are sent with the end of line added. A "hex:"
// line outside the message modes goes through send_line(), so that nothing is added to its bytes.
void monitor_session::send_typed_line(const QString& text)
{
    if (m_options.frame_mode || (!messages() && text.startsWith(QLatin1String("hex:"), Qt::CaseInsensitive))) {
        send_line(text);
        return;
    }
    const typed_line line = parse_raw_line(text);
    if (line.what == typed_line::kind::error) {
        complain(QStringLiteral("not sent: ") + line.error);
        return;
    }
    if (messages()) {
        send_message(line.bytes);
        return;
    }
    send_bytes(line.bytes + m_options.eol, true);
}

// Sends one message, either just as it is or as a request whose reply is awaited. The end of line
// from --eol is not added: the framing marks where the message ends.
void monitor_session::send_message(const QByteArray& payload)
{
    if (!m_open) {
        complain(QStringLiteral("not sent: the port is not open"));
        return;
    }
    if (!m_options.request) {
        if (m_manager->send_message(m_options.port, payload))
            print(QStringLiteral("sent message %1 bytes: %2").arg(payload.size()).arg(escaped_bytes(payload)));
        else
            complain(QStringLiteral("not sent: the message cannot be framed"));
        return;
    }
    const quint64 id = m_manager->request(
        m_options.port, payload, m_options.request_timeout_ms,
        [this](quint64 id, zr_reply_status status, QSharedPointer<QByteArray> reply) {
            request_ended(id, status, reply);
        });
    // 0 is not a valid id but says that the request was not taken, so it must not be entered in
    // the list or counted.
    if (id == 0) {
        complain(QStringLiteral("not sent: the port takes no requests"));
        return;
    }
    // Requests go out one at a time: this one now, if none is before it.
    auto sent = std::make_shared<QElapsedTimer>();
    // If others are waiting, the timer is left invalid, and request_ended() starts it when the
    // turn of this request comes. The time shown is thus measured from when it went out, not from
    // when it was typed.
    if (m_requests.empty())
        sent->start();
    m_requests.push_back({id, sent});
    ++m_requests_pending;
    print(QStringLiteral("request %1, %2 bytes: %3").arg(id).arg(payload.size()).arg(escaped_bytes(payload)));
}

// Called once the fate of a request is known. It takes the request off the list, starts the clock
// of the next one, and reports the outcome with the time taken.
void monitor_session::request_ended(quint64 id, zr_reply_status status, const QSharedPointer<QByteArray>& reply)
{
    --m_requests_pending;
    std::shared_ptr<QElapsedTimer> sent;
    if (!m_requests.empty() && m_requests.front().id == id) {
        sent = m_requests.front().sent;
        m_requests.pop_front();
    }
    // The next one went out as this one ended.
    if (!m_requests.empty() && !m_requests.front().sent->isValid())
        m_requests.front().sent->start();
    // Nanoseconds divided by 1e6 with one decimal: 12345678 ns is shown as "12.3". A request whose
    // clock never ran, or that was not at the head of the list, shows "?".
    const QString after = sent && sent->isValid() ? QString::number(double(sent->nsecsElapsed()) / 1e6, 'f', 1)
                                                  : QStringLiteral("?");
    switch (status) {
    case zr_reply_ok:
        print(QStringLiteral("reply %1 after %2 ms, %3 bytes: %4")
                  .arg(id).arg(after).arg(reply->size()).arg(escaped_bytes(*reply)));
        break;
    case zr_reply_timeout:
        print(QStringLiteral("request %1: no reply within %2 ms").arg(id).arg(m_options.request_timeout_ms));
        break;
    case zr_reply_closed:
        print(QStringLiteral("request %1: the port was closed after %2 ms").arg(id).arg(after));
        break;
    case zr_reply_lost:
        print(QStringLiteral("request %1: the device went away after %2 ms").arg(id).arg(after));
        break;
    case zr_reply_refused:
        complain(QStringLiteral("request %1 not sent: the port is not open, its send queue is full, "
                                "or the message cannot be framed").arg(id));
        break;
    }
    // The input may have ended while replies were still awaited; the last of them is then what
    // lets the monitor finish.
    finish_when_done();
}

// The common way out for raw bytes, from keys, pipes, typed lines and files. It returns false if
// they were not handed to the port. show_as_sent asks for a hex dump even with echo off; in text
// mode only echo decides.
bool monitor_session::send_bytes(const QByteArray& bytes, bool show_as_sent)
{
    // Nothing to send counts as success, so callers need not check for it, and no "sent 0 bytes"
    // is shown.
    if (bytes.isEmpty())
        return true;
    if (!m_open) {
        complain(QStringLiteral("not sent: the port is not open"));
        return false;
    }
    if (!m_manager->on_data_send(m_options.port, QSharedPointer<QByteArray>::create(bytes))) {
        complain(QStringLiteral("not sent: the port is not open"));
        return false;
    }
    if (m_options.text) {
        if (m_options.echo) {
            // A view of its own, because m_view may hold the first bytes of a received character,
            // and sent bytes must not be joined to them. It is flushed at once, as it does not
            // live on to the next call.
            text_view view(m_utf8);
            show_received(view.feed(bytes) + view.flush());
        }
    } else if (show_as_sent || m_options.echo) {
        print(QStringLiteral("sent %1 bytes").arg(bytes.size()), hex_dump(bytes));
    }
    return true;
}

void monitor_session::send_line(const QString& text)
{
    // The mode chooses the parser; a frame can only come from the first one, so the frame case
    // below belongs to frame mode alone.
    const typed_line line = m_options.frame_mode ? parse_frame_line(text) : parse_raw_line(text);
    switch (line.what) {
    case typed_line::kind::nothing:
        return;
    case typed_line::kind::error:
        complain(QStringLiteral("not sent: ") + line.error);
        return;
    case typed_line::kind::bytes:
        send_bytes(line.bytes, true);
        return;
    case typed_line::kind::frame: {
        if (!m_open) {
            complain(QStringLiteral("not sent: the port is not open"));
            return;
        }
        const auto frame = QSharedPointer<ZrSerialFrame>::create();
        frame->user_byte = line.user_byte;
        for (int i = 0; i < 8; ++i)
            frame->data[i] = line.words[size_t(i)];
        // The library encodes the record in place; show it as it was given.
        ZrSerialFrame shown = *frame;
        // Worked out on the copy, since the user gives no sum and the line shown should have one.
        shown.check_sum = frame_sum(shown);
        if (m_manager->on_data_send(m_options.port, frame))
            print(QStringLiteral("sent frame ") + frame_text(shown));
        return;
    }
    }
}

// Guesses the most likely cause for the user, as the state alone only says that opening failed.
// Network ports come first because they have no device node or lock file to look at.
QString monitor_session::open_failure_hint() const
{
    const QString& port = m_options.port;
    if (!is_local_name(port))
        return QStringLiteral("the server refused or did not answer, the TLS check failed, or it refused the "
                              "line settings (the reason is above)");
    // The device node the name leads to, when it can be told.
    QString path;
    if (port.startsWith(QLatin1Char('/'))) {
        // Follows links, so a name under /dev/serial/by-id leads to the real node, whose rights
        // and lock file are the ones that count. The result is empty if nothing exists there.
        path = QFileInfo(port).canonicalFilePath();
    } else if (!port.startsWith(QLatin1String("usb:"))) {
        // A first guess for a plain name, replaced by the location the system reports if the port
        // is listed. For a usb: name the path stays empty and the general wording is used.
        path = QStringLiteral("/dev/") + port;
        for (const zr_port_info& info : m_manager->available_ports())
            if (info.name == port && !info.system_location.isEmpty())
                path = info.system_location;
    }
    // Asks for both reading and writing, as a terminal needs both. Only EACCES leads to the advice
    // about groups; if the node is missing, for example, joining a group would not help.
    if (!path.isEmpty() && ::access(path.toLocal8Bit().constData(), R_OK | W_OK) != 0 && errno == EACCES)
        return QStringLiteral("no permission to use %1; add yourself to the group that owns it "
                              "(usually dialout: sudo usermod -aG dialout $USER) and log in again")
            .arg(path);
    // Lock files are named after the last part of the device path, so /dev/ttyUSB0 gives
    // "LCK..ttyUSB0".
    const QString lock = path.isEmpty() ? QStringLiteral("lock file")
                                        : QStringLiteral("lock file LCK..") + QFileInfo(path).fileName();
    return QStringLiteral("another program may hold it, a stale %1 in /run/lock or "
                          "/var/lock may name it, or it refused the line settings")
        .arg(lock);
}
