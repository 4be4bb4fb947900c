// SPDX-License-Identifier: MIT
#include "zr_meta_types.h"

#include "zr_serial_manager.h"

#include <QSerialPort>

// qRegisterMetaType<T>() caches the id in an atomic static, so later calls
// (a second manager, moc's argument registration) cost one acquire load.
int zr_register_byte_block_type()
{
    return qRegisterMetaType<QSharedPointer<QByteArray>>();
}

int zr_register_port_error_type()
{
    return qRegisterMetaType<QSerialPort::SerialPortError>();
}

int zr_register_frame_type()
{
    return qRegisterMetaType<QSharedPointer<ZrSerialFrame>>();
}

void zr_register_meta_types()
{
    zr_register_byte_block_type();
    zr_register_port_error_type();
    zr_register_frame_type();
}
