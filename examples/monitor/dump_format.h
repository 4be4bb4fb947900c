// How the monitor shows what it receives and sends.
#ifndef DUMP_FORMAT_H
#define DUMP_FORMAT_H

#include "zr_serial_manager.h"

#include <QByteArray>
#include <QDateTime>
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

// Received bytes as text for a terminal: printable ASCII as it is, a line
// end (LF or CR LF) as a new line, everything else escaped (\r \t \xHH),
// so a device cannot drive the user's terminal with control sequences.
// Keeps a CR that ends one block until the next shows whether LF follows.
class text_view
{
public:
    QString feed(const QByteArray& bytes);
    // What is held back, once no more bytes come.
    QString flush();

private:
    bool m_cr = false;
};

// Prefixes every line of what is shown with a date and time, for the log.
// Text may arrive in pieces: a line is stamped when its first piece comes.
class log_stamper
{
public:
    QString feed(const QString& text, const QDateTime& now);

private:
    bool m_line_start = true;
};

// "ttyUSB0  /dev/ttyUSB0  USB serial, made by ACME, serial number 42, id 0403:6001".
QString port_line(const zr_port_info& info);

#endif // DUMP_FORMAT_H
