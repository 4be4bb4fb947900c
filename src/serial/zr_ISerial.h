// The interface through which the manager holds and drives a port channel.
#ifndef ZR_ISERIAL_H
#define ZR_ISERIAL_H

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

signals:
    void signal_data_recv(const QString& sn, QSharedPointer<QByteArray> data_ptr_);
    void signal_data_recv(const QString& sn, QSharedPointer<ZrSerialFrame> data_ptr_);
    void signal_data_send(QSharedPointer<QByteArray> data_ptr_);
    void signal_data_send(QSharedPointer<ZrSerialFrame> data_ptr_);
    void signal_state_changed(const QString& sn, SerialErrorType error);

protected:
    // Copies made at construction and only read afterwards, from any thread.
    const tagSerialParam m_param;
    const QString m_port_name;
};

#endif // ZR_ISERIAL_H
