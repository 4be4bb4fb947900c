// SPDX-License-Identifier: MIT
// The line of a port of this system: a QSerialPort on the kernel's
// terminal. What only the system can tell (the words of a failed call, a
// hang-up) comes from zr_local_os.h.
//
// open() is synchronous: opened() or open_failed() is emitted before it
// returns. A name by path or by USB id is resolved again at every open
// (zr_local_names.h), so the line follows its device to a new node. A terminal that reports an error while hung up is closed once,
// from the event loop, and lost() emitted. Paused reading keeps Qt's read
// buffer at one byte, so the kernel's buffer and the line's flow control
// hold the device back.
//
// Modem lines come from the terminal (TIOCMGET); watched, from a
// zr_modem_watch thread that sleeps in the kernel until an input line
// changes. The watch ends with the port's close or loss.
//
// Thread contract: as zr_line.
#ifndef ZR_LOCAL_LINE_H
#define ZR_LOCAL_LINE_H

#include "zr_line.h"
#include "zr_modem_watch.h"
#include "zr_line_names.h"

#include <QSerialPort>
#include <QTimer>

class zr_local_line : public zr_line
{
    Q_OBJECT
public:
    explicit zr_local_line(const zr_line_name& name, QObject* parent = nullptr);
    ~zr_local_line() override;

    // Linux takes 1.5 stop bits as 1: refused rather than silently changed.
    QString settings_refusal(const zr_line_settings& s) const override;

    void open(const zr_line_settings& s) override;
    void close() override;
    bool is_open() const override { return m_port.isOpen(); }

    qint64 write(const QByteArray& data) override;
    QByteArray read_all() override;
    qint64 bytes_available() const override { return m_port.bytesAvailable(); }
    qint64 bytes_to_write() const override { return m_port.bytesToWrite(); }

    void set_reading_paused(bool paused) override;

    bool set_flow(int qt_flow) override;
    bool set_dtr(bool on) override;
    bool set_rts(bool on) override;
    bool send_break(int ms) override;
    bool change_settings(const zr_line_settings& s) override;

    QString address() const override { return m_port.portName(); }

    int lines() const override;
    // Open only: the channel asks again after each open.
    QString watch_lines(bool on) override;

private:
    void on_error(QSerialPort::SerialPortError error);
    void lose(const QString& reason);
    // Closes the port without waiting for its output to drain.
    void close_port();
    bool refused(const QString& what);
    // Empty when the driver runs at the rate asked for: one that cannot do
    // it keeps its old rate and still reports success.
    QString rate_refusal(qint32 asked) const;

    const zr_line_name m_name;
    QSerialPort m_port;
    QTimer m_break_timer;
    bool m_loss_queued = false;
    zr_modem_watch m_watch;
    quint64 m_watch_generation = 0; // a report queued before a stop is stale
};

#endif // ZR_LOCAL_LINE_H
