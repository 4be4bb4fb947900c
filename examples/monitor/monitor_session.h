// SPDX-License-Identifier: MIT
// One monitored port: opens it through the manager, prints what the manager
// reports and delivers, and sends what standard input and --send-file give.
// Lives on the manager's thread, like every connection it makes.
//
// Everything it prints that came from outside (a device's bytes, a reason,
// a name) goes through text_view or shown_text(), so no control byte
// reaches the terminal, standard error or the log. A failed write to the
// screen ends the monitor at once with exit_failure; a failed write to the
// log is said once on standard error, ends the log, and makes the exit
// code exit_failure when the monitor ends (failure_code()).
#ifndef MONITOR_SESSION_H
#define MONITOR_SESSION_H

#include "dump_format.h"
#include "file_sender.h"
#include "monitor_options.h"
#include "terminal_keys.h"
#include "zr_serial_manager.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QSet>

#include <deque>
#include <memory>

class QSocketNotifier;
class QTimer;

class monitor_session : public QObject
{
public:
    // interactive: standard input is the user's terminal, read key by key.
    // utf8: the terminal takes UTF-8 (screen_output::locale_is_utf8()).
    monitor_session(const monitor_options& options, zr_serial_manager* manager, bool interactive, bool utf8);
    ~monitor_session() override;

    // Asks for the port. An exit code when there is nothing to run, else -1;
    // the event loop then learns the outcome (it exits with
    // exit_open_failed when the port does not open).
    int begin();
    // Closes the port if it is registered, and gives the terminal back.
    void end();
    // exit_failure once a write to the screen or the log, or a read of the
    // file being sent, failed; else exit_ok.
    int failure_code() const { return m_failed ? exit_failure : exit_ok; }

    // Sends one line as if it had been typed with --escapes, without an
    // end of line.
    void send_line(const QString& line);

    int frames_received() const { return m_frames; }
    qint64 bytes_received() const { return m_bytes; }

private:
    void show(const QString& text);
    void show_received(const QString& text);
    // While the menu asks for a file: the question again, after other output.
    void ask_again();
    void write_log(const QString& text);
    void print(const QString& what, const QStringList& more = {});
    void complain(const QString& text);
    void on_state(const QString& sn, SerialErrorType err);
    void on_block(const QString& sn, QSharedPointer<QByteArray> block);
    void on_frame(const QString& sn, QSharedPointer<ZrSerialFrame> frame);
    void connect_events();
    void start_input();
    void on_input();
    void on_keys(const QByteArray& keys);
    void on_menu(char command);
    void input_ended();
    void leave();
    void send_typed_line(const QString& text);
    bool send_bytes(const QByteArray& bytes, bool show_as_sent);
    // --send-file or the menu's file: opened (false, and said, when it
    // cannot be read), then sent once the port is open.
    bool open_file(const QString& path);
    void send_file();
    void file_ended();
    // false: the keys ended the monitor.
    bool on_prompt_keys(QByteArray* keys);
    void on_frame_keys(const QByteArray& keys);
    void finish_when_done();
    QString open_failure_hint() const;
    // The menu's line settings: the next baud rate (step +1 or -1), parity,
    // data bits or stop bits, asked of the port; a refusal keeps the old.
    void change_line_settings(char command);
    void pulse(bool dtr);
    void request_ended(quint64 id, zr_reply_status status, const QSharedPointer<QByteArray>& reply);
    // Messages: lines typed or piped are sent as messages (or requests).
    bool messages() const { return m_options.framing.kind != zr_framing_kind::none; }
    bool line_input() const { return m_options.frame_mode || messages(); }
    void send_message(const QByteArray& payload);

    monitor_options m_options;
    zr_serial_manager* m_manager;
    const bool m_interactive;
    const bool m_utf8;
    const QString m_shown_port; // the port's name as it may be printed
    QSocketNotifier* m_input = nullptr;
    QByteArray m_pending; // piped line mode: bytes up to the next line end
    key_reader m_keys;
    line_editor m_editor;
    text_view m_view;
    int m_log = -1; // the --log file
    log_stamper m_stamper;
    bool m_screen_failed = false;
    bool m_failed = false; // see failure_code()
    std::unique_ptr<answer_prompt> m_prompt; // while the menu asks for a file or hex bytes
    enum class question { file, hex } m_question = question::file;
    // Line settings asked for and not yet settled: the ones before.
    struct settings_change
    {
        int baud_rate, parity, data_bits, stop_bits;
    };
    std::unique_ptr<settings_change> m_settings_before;
    QSet<int> m_refused_stop_bits;
    QTimer* m_settings_timer = nullptr; // ends the wait for a refusal
    bool m_mid_line = false; // the screen's last line is received text without its end
    bool m_open = false;
    bool m_started = false;
    bool m_input_done = false;
    bool m_dtr = true; // as the port opens unless told otherwise
    bool m_rts = true;
    file_sender* m_sender = nullptr; // the file being sent, or the last one
    QElapsedTimer m_leaving; // since the exit key
    int m_frames = 0;
    qint64 m_bytes = 0;
    int m_requests_pending = 0;
    // Requests in the order they go out, one at a time; the front's clock
    // runs from when it went out.
    struct pending_request
    {
        quint64 id;
        std::shared_ptr<QElapsedTimer> sent;
    };
    std::deque<pending_request> m_requests;
};

#endif // MONITOR_SESSION_H
