// One monitored port: opens it through the manager, prints what the manager
// reports and delivers, and sends what standard input and --send-file give.
// Lives on the manager's thread, like every connection it makes.
#ifndef MONITOR_SESSION_H
#define MONITOR_SESSION_H

#include "dump_format.h"
#include "monitor_options.h"
#include "terminal_keys.h"
#include "zr_serial_manager.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QObject>

class QSocketNotifier;
class QTimer;

class monitor_session : public QObject
{
public:
    // interactive: standard input is the user's terminal, read key by key.
    monitor_session(const monitor_options& options, zr_serial_manager* manager, bool interactive);
    ~monitor_session() override;

    // Asks for the port. An exit code when there is nothing to run, else -1;
    // the event loop then learns the outcome (it exits with
    // exit_open_failed when the port does not open).
    int begin();
    // Closes the port if it is registered, and gives the terminal back.
    void end();

    // Sends one line as if it had been typed with --escapes, without an
    // end of line.
    void send_line(const QString& line);

    int frames_received() const { return m_frames; }
    qint64 bytes_received() const { return m_bytes; }

private:
    void show(const QString& text);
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
    void send_file_chunk();
    void finish_when_done();
    QString open_failure_hint() const;

    monitor_options m_options;
    zr_serial_manager* m_manager;
    const bool m_interactive;
    QSocketNotifier* m_input = nullptr;
    QByteArray m_pending; // piped line mode: bytes up to the next line end
    key_reader m_keys;
    line_editor m_editor;
    text_view m_view;
    QFile m_log;
    log_stamper m_stamper;
    bool m_mid_line = false; // the screen's last line is received text without its end
    bool m_open = false;
    bool m_started = false;
    bool m_input_done = false;
    bool m_dtr = true; // as the port opens unless told otherwise
    bool m_rts = true;
    QByteArray m_file;
    qint64 m_file_sent = 0;
    QTimer* m_file_timer = nullptr;
    QElapsedTimer m_leaving; // since the exit key
    int m_frames = 0;
    qint64 m_bytes = 0;
};

#endif // MONITOR_SESSION_H
