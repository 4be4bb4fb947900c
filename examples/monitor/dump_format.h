// How the monitor shows what it receives and sends.
#ifndef DUMP_FORMAT_H
#define DUMP_FORMAT_H

#include "zr_serial_manager.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTime>

// "12:34:56.789", the prefix of every event line.
QString time_stamp(const QTime& time);

// 16 bytes a line: offset, hex, printable ASCII, e.g.
// "  0000  68 69 0d                                          |hi.|"
QStringList hex_dump(const QByteArray& bytes);

// "user 0x07  data 0x0001 ... 0x0008  sum 0x24" for a record whose 16-bit
// fields hold host-order numbers.
QString frame_text(const ZrSerialFrame& frame);

// The byte sum of user_byte and the data words, as frames carry it.
quint8 frame_sum(const ZrSerialFrame& frame);

// "SerialNoError (0): the port is open".
QString state_text(int code);

#endif // DUMP_FORMAT_H
