// SPDX-License-Identifier: MIT
// Registration of the meta-types that let payloads and port errors cross
// threads in queued calls.
#ifndef ZR_META_TYPES_H
#define ZR_META_TYPES_H

// Each returns the type's id, registering it on the first call.
int zr_register_byte_block_type();   // "QSharedPointer<QByteArray>"
int zr_register_port_error_type();   // "QSerialPort::SerialPortError"
int zr_register_frame_type();        // "QSharedPointer<ZrSerialFrame>"

// All three, in that order.
void zr_register_meta_types();

#endif // ZR_META_TYPES_H
