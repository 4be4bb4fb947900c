// SPDX-License-Identifier: MIT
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

// Text the monitor did not write itself (a device's bytes, a reason, a
// port's description) as it may reach the terminal: every control
// character (C0, DEL and C1, such as the CSI that is C2 9B in UTF-8) as the
// \xHH of its UTF-8 bytes, tab, CR and LF as \t \r \n, so that nothing
// from outside can drive the user's terminal. Other characters stay as
// they are when the terminal takes UTF-8; else all but ASCII are escaped,
// since a terminal in an 8-bit character set may take some of the bytes
// of a UTF-8 character as controls.
void append_shown(QString* out, uint code_point, bool utf8);
QString shown_text(const QString& text, bool utf8);

// Bytes on one line, safe for any terminal: printable ASCII as it is, a
// backslash as \\, \r \n \t, and every other byte as \xHH.
QString escaped_bytes(const QByteArray& bytes);

// Received bytes as text for a terminal: valid UTF-8 as its characters, a
// line end (LF or CR LF) as a new line, each byte of an invalid sequence
// as \xHH, a backslash as \\ (so every escape is unambiguous), and
// everything else through append_shown(). Feeding the bytes in pieces of
// any size shows the same as feeding them at once: a CR that ends a piece
// waits for the next to show whether LF follows, and so does the start of
// a character whose other bytes are still to come.
class text_view
{
public:
    // utf8: the terminal takes UTF-8; without it every non-ASCII byte is escaped.
    explicit text_view(bool utf8 = false) : m_utf8(utf8) {}
    QString feed(const QByteArray& bytes);
    // What is held back, once no more bytes come.
    QString flush();

private:
    void append_char(QString* out, uint code_point);
    void append_byte(QString* out, uchar byte);
    void settle_cr(QString* out); // a CR not followed by LF is shown as \r

    bool m_utf8;
    bool m_cr = false;
    QByteArray m_tail; // the start of a character cut off at the end of the last piece
};

// text with stamp put before every line in it; at_line_start says whether
// text begins a line. A line end at the very end stamps nothing: the line
// after it is stamped when it comes.
QString stamp_lines(const QString& text, const QString& stamp, bool at_line_start);

// Prefixes every line of what is shown with a date and time, for the log.
// Text may arrive in pieces: a line is stamped when its first piece comes.
class log_stamper
{
public:
    QString feed(const QString& text, const QDateTime& now);

private:
    bool m_line_start = true;
};

// The counters of a port, as the lines after a "statistics" event line;
// the error text goes through shown_text().
QStringList stats_lines(const zr_port_stats& stats, bool utf8);
// "CTS on, DSR off, DCD off, RI off; DTR on, RTS on" for a
// zr_serial_manager::line_signals() value, or why there are none (-1).
QString lines_text(int lines);

// "ttyUSB0  /dev/ttyUSB0  USB serial, made by ACME, serial number 42, id 0403:6001";
// what the system and the device say goes through shown_text().
QString port_line(const zr_port_info& info, bool utf8 = false);

#endif // DUMP_FORMAT_H
