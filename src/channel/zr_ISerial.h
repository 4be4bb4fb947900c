// SPDX-License-Identifier: MIT
// The interface through which the manager holds and drives a port channel.
#ifndef ZR_ISERIAL_H
#define ZR_ISERIAL_H

#include "zr_port_options.h"
#include "zr_serial_manager.h"

class zr_ISerial : public QObject
{
    Q_OBJECT
public:
    explicit zr_ISerial(const tagSerialParam& param);
    ~zr_ISerial() override;

    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool is_running() = 0;
    virtual QString name();
    virtual tagSerialParam param();
    virtual void send(QSharedPointer<ZrSerialFrame> data_ptr_);
    virtual void send(QSharedPointer<QByteArray> data_ptr_);
    // Turns reopening of a lost port on or off; callable from the
    // manager's thread at any time.
    virtual void set_auto_reconnect(bool on) = 0;
    // Line control, from the manager's thread at any time: values set before
    // start() apply from the first open, later ones at once if open.
    // break_ms sends a break of value ms and is not kept.
    enum class line_option { flow, dtr, rts, break_ms };
    virtual void set_line_option(line_option option, int value) = 0;
    // The system lists the port again (hot-plug): with auto-reconnect on, a
    // lost port is reopened now rather than on the timer's next tick.
    virtual void port_listed_again() = 0;
    // The name's options at once: before start() they apply from the first
    // open; later, as set_auto_reconnect and set_line_option would. The
    // limits are the link's.
    virtual void set_options(const zr_port_options& options) = 0;
    // Watching of the modem lines on or off, from the manager's thread at
    // any time: changes of the input lines go into the link's mailbox while
    // on; a line that cannot be watched is reported once, as the watch starts.
    virtual void set_line_watch(bool on) = 0;
    // param's baud rate, parity, data bits and stop bits, from the
    // manager's thread: applied to the open line without closing it, and
    // kept for every reopen once the line took them; a refusal keeps the
    // previous ones and is reported as an error. Valid values only.
    virtual void set_line_settings(const tagSerialParam& param) = 0;
    // How received bytes are cut into messages (raw mode), from the
    // manager's thread at any time: before start() from the first byte, later
    // from the next byte read on the channel's thread.
    virtual void set_framing(const zr_framing& framing) = 0;

signals:
    void signal_data_send(QSharedPointer<QByteArray> data_ptr_);
    void signal_data_send(QSharedPointer<ZrSerialFrame> data_ptr_);

protected:
    // Copies made at construction and only read afterwards, from any thread.
    const tagSerialParam m_param;
    const QString m_port_name;
};

#endif // ZR_ISERIAL_H
