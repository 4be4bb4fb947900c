// The port channel: owns one QSerialPort on a thread of its own.
//
// Route of a received block (raw mode, or a port opened with a callback):
//   port readyRead -> on_ready_read            channel thread: readAll into a new shared block
//   -> signal_data_recv -> link push_block     channel thread, direct
//   -> link drain                              manager's thread, one queued call per batch
//   -> manager signal_data_recv or callback    manager's thread
// Route of a received frame (frame mode without a callback):
//   port readyRead -> on_ready_read            channel thread
//   -> signal_data_recv -> analyser            channel thread, direct: appended, worker woken
//   -> analyser scans, frame sink -> link push_frames
//                                              channel thread for a small block while the worker
//                                              is idle, else worker thread; a pass's frames at once
//   -> link drain                              manager's thread, one queued call per batch
//   -> manager signal_data_recv per frame      manager's thread, a new record each
// A port on another machine (rfc2217://, tcp://, socket://) has a
// zr_remote_line in place of the QSerialPort, on the same thread, with the
// same routes; its open and reopen complete asynchronously.
//
// A frame to send: manager on_data_send -> signal_data_send -> analyser
// on_data_send (caller's thread, direct: encoded in place before the call
// returns) -> on_send_data (channel thread, queued) -> port write.
//
// Lifetime: the channel, its port, timer and analyser live on the channel
// thread and are destroyed there when the thread finishes after stop(); the
// analyser's destructor joins its worker.
#ifndef ZR_SERIAL_H
#define ZR_SERIAL_H

#include "zr_ISerial.h"
#include "zr_port_lease.h"

#include <QSerialPort>

#include <atomic>
#include <memory>

class QThread;
class QTimer;
class zr_analysis;
class zr_port_link;
class zr_remote_line;

class zr_serial : public zr_ISerial
{
    Q_OBJECT
public:
    explicit zr_serial(const tagSerialParam& param);
    ~zr_serial() override;

    void start() override;
    void stop() override;
    bool is_running() override;
    void set_auto_reconnect(bool on) override;
    void set_link(std::shared_ptr<zr_port_link> link) override;
    void set_line_option(line_option option, int value) override;
    void port_listed_again() override;

public slots:
    void on_send_data(QSharedPointer<QByteArray> data_ptr_);

private slots:
    void on_open();
    void on_ready_read();
    void on_bytes_written(qint64);
    void on_error(QSerialPort::SerialPortError);
    void on_auto_reconn();

private:
    bool line_open() const;
    QByteArray read_local();
    bool line_hung_up() const;
    void open_remote();
    void remote_opened();
    void remote_open_failed(const QString& reason);
    void lose_line(const QString& reason);
    void close_lost_port();
    bool reopen(bool quiet);
    void quick_reconnect();
    void resume_reading();
    void apply_modem_lines();
    void apply(line_option option, int value);
    void report_error(const QString& reason);
    void count_lost_writes(qint64 unwritten);

    QThread* m_port_thread = nullptr;
    QSerialPort* m_port = nullptr;      // a local port
    zr_remote_line* m_remote = nullptr; // a port on another machine
    bool m_remote_reopening = false;    // the remote open under way is a reconnect
    QTimer* m_reconn_timer = nullptr;
    bool m_auto_reconn = false;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopped{false};
    bool m_lost_close_queued = false;
    bool m_settings_refused = false; // the line settings cannot be applied: never opened
    bool m_read_paused = false;
    int m_flow = 0;                  // line options, as last set
    int m_dtr = -1;                  // -1: left as the driver has it
    int m_rts = -1;
    int m_quick_retries = 0;         // reopen attempts left after a hot-plug
    QSharedPointer<zr_analysis> m_analysis;
    std::shared_ptr<zr_port_link> m_link; // null for a channel used on its own
    zr_port_lease m_lease;
};

#endif // ZR_SERIAL_H
