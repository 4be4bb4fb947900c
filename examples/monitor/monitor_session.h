// One monitored port: opens it through the manager, prints what the manager
// reports and delivers, and sends the lines typed on standard input.
#ifndef MONITOR_SESSION_H
#define MONITOR_SESSION_H

#include "monitor_options.h"
#include "zr_serial_manager.h"

#include <QByteArray>
#include <QObject>

class QSocketNotifier;

class monitor_session : public QObject
{
public:
    monitor_session(const monitor_options& options, zr_serial_manager* manager);
    ~monitor_session() override;

    // Asks for the port. An exit code when there is nothing to run, else -1;
    // the event loop then learns the outcome (it exits with
    // exit_open_failed when the port does not open).
    int begin();
    // Closes the port if it is registered.
    void end();

    // Sends one line as if it had been typed.
    void send_line(const QString& line);

    int frames_received() const { return m_frames; }
    qint64 bytes_received() const { return m_bytes; }

private:
    void print(const QString& what, const QStringList& more = {});
    void on_state(const QString& sn, SerialErrorType err);
    void on_block(const QString& sn, QSharedPointer<QByteArray> block);
    void on_frame(const QString& sn, QSharedPointer<ZrSerialFrame> frame);
    void start_input();
    QString open_failure_hint() const;

    monitor_options m_options;
    zr_serial_manager* m_manager;
    QSocketNotifier* m_input = nullptr;
    QByteArray m_pending; // typed bytes up to the next line end
    bool m_open = false;
    int m_frames = 0;
    qint64 m_bytes = 0;
};

#endif // MONITOR_SESSION_H
