// SPDX-License-Identifier: MIT
// Capture files: classic pcap with link type 250, whose records carry a
// 12-byte serial event header (time, event, control lines) before the
// bytes, as packet analysers read serial lines. Encoding and checked
// reading only: no threads, no files, no QObject.
#ifndef ZR_PCAP_H
#define ZR_PCAP_H

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <vector>

namespace zr_pcap {

constexpr quint32 link_type = 250;
constexpr int file_header_bytes = 24;
constexpr int record_header_bytes = 16; // pcap's own, before each record
constexpr int event_header_bytes = 12;  // the serial event header, inside the record
constexpr int header_bytes = record_header_bytes + event_header_bytes;
// Readers refuse longer records; a longer block is written as several.
constexpr qsizetype max_record_bytes = 262144;
constexpr qsizetype max_payload_bytes = max_record_bytes - event_header_bytes;
// What a reader takes at most, whoever wrote the file.
constexpr qsizetype max_readable_record_bytes = 1 << 20;

enum event : quint8 {
    status_change = 0x00,
    data_sent = 0x01,
    data_received = 0x02,
    sent_end = 0x03,
    received_end = 0x04,
    capture_lost = 0x05,
    capture_complete = 0x06,
    framing_error = 0x07,
    parity_error = 0x08,
    line_break = 0x09,
    overflow = 0x0a,
};

// Control-line bits of the event header.
enum line_bit : quint8 { cts = 0x01, dcd = 0x02, dsr = 0x04, rts = 0x08, dtr = 0x10, ri = 0x20 };

// QSerialPort::PinoutSignals (or -1, unknown: all off) as control-line bits.
quint8 control_lines(int pinout);

// The 24 bytes that open a file (little endian, microsecond times).
QByteArray file_header();
// The 28 bytes before a record's payload of payload_bytes (<= max_payload_bytes).
void write_record_header(char* out, qint64 usecs_since_epoch, event what, quint8 lines, quint32 payload_bytes);
// A whole record, header and payload.
QByteArray record(qint64 usecs_since_epoch, event what, quint8 lines, const QByteArray& payload = QByteArray());

struct read_record
{
    qint64 offset = 0; // of its pcap record header in the file
    qint64 usecs = 0;  // since the epoch
    quint8 what = 0;
    quint8 lines = 0;
    QByteArray payload;
};

struct read_result
{
    bool ok = false;
    qint64 error_offset = -1; // where the fault is
    QString error;            // what it is
    std::vector<read_record> records;
};

// Every record of a whole file, or the first fault and nothing else: a file
// that is not pcap, of another link type, cut short, or with a record over
// max_readable_record_bytes or too short for its event header.
read_result read_file(const QByteArray& file);

} // namespace zr_pcap

#endif // ZR_PCAP_H
