// SPDX-License-Identifier: MIT
#include "zr_ISerial.h"

// No parent: Qt refuses moveToThread() for an object that has one, and zr_serial::start() moves
// the channel.
zr_ISerial::zr_ISerial(const tagSerialParam& param)
    : QObject(nullptr)
    , m_param(param)
    , m_port_name(param.com_name)
{
}

zr_ISerial::~zr_ISerial() = default;

QString zr_ISerial::name()
{
    return m_port_name;
}

tagSerialParam zr_ISerial::param()
{
    return m_param;
}

void zr_ISerial::send(QSharedPointer<ZrSerialFrame> data_ptr_)
{
    emit signal_data_send(data_ptr_);
}

// zr_serial connects this overload's signal only in raw mode, queued, so the write runs on the
// channel's thread.
void zr_ISerial::send(QSharedPointer<QByteArray> data_ptr_)
{
    emit signal_data_send(data_ptr_);
}
