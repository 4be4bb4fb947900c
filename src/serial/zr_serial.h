// The port channel: owns one QSerialPort on a thread of its own.
#ifndef ZR_SERIAL_H
#define ZR_SERIAL_H

#include "zr_ISerial.h"
#include "zr_port_lease.h"

#include <QSerialPort>

#include <atomic>

class QThread;
class QTimer;
class zr_analysis;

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

public slots:
    void on_send_data(QSharedPointer<QByteArray> data_ptr_);

private slots:
    void on_open();
    void on_ready_read();
    void on_bytes_written(qint64);
    void on_error(QSerialPort::SerialPortError);
    void on_auto_reconn();

private:
    // Asks the system with a zero-timeout poll, so it returns at once; m_port must be non-null and
    // open, as on_error ensures before calling.
    bool line_hung_up() const;
    void close_lost_port();

    // Null once stop() has run, so a second stop() or a later start() does nothing; this thread's
    // finished signal deletes the channel.
    QThread* m_port_thread = nullptr;
    QSerialPort* m_port = nullptr;
    QTimer* m_reconn_timer = nullptr;
    bool m_auto_reconn = false;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopped{false};
    bool m_lost_close_queued = false;
    QSharedPointer<zr_analysis> m_analysis;
    // Held until the destructor has closed the port, so the next channel under this name waits for
    // that.
    zr_port_lease m_lease;
};

#endif // ZR_SERIAL_H
