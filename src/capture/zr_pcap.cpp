// SPDX-License-Identifier: MIT
#include "zr_pcap.h"

#include <QSerialPort>

namespace zr_pcap {
namespace {

// Encodes serial events as pcap records and reads such files back. pcap's own headers are written
// little endian, but the time inside the event header big endian, whatever the machine.
// read_file() takes byte order and time unit from the magic number, then walks from record to
// record by their lengths, checking each against the bytes left before using it. The first fault
// ends the read through fault(), whose result holds no records, even if earlier ones were sound.
void put_le32(char* out, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        out[i] = char((v >> (8 * i)) & 0xff);
}

void put_be32(char* out, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        out[i] = char((v >> (8 * (3 - i))) & 0xff);
}

// Folds the bytes in from the most significant: d4 c3 b2 a1 read as little endian gives
// 0xa1b2c3d4.
quint32 get32(const char* in, bool big_endian)
{
    quint32 v = 0;
    for (int i = 0; i < 4; ++i) {
        const quint32 byte = uchar(in[big_endian ? i : 3 - i]);
        v = (v << 8) | byte;
    }
    return v;
}

quint16 get16(const char* in, bool big_endian)
{
    return big_endian ? quint16((uchar(in[0]) << 8) | uchar(in[1])) : quint16((uchar(in[1]) << 8) | uchar(in[0]));
}

read_result fault(qint64 offset, const QString& why)
{
    read_result r;
    r.error_offset = offset;
    r.error = why;
    return r;
}

} // namespace

quint8 control_lines(int pinout)
{
    // As a bit pattern -1 has every bit set, so without this test an unknown state would show
    // every line on.
    if (pinout < 0)
        return 0;
    quint8 bits = 0;
    if (pinout & QSerialPort::ClearToSendSignal)
        bits |= cts;
    if (pinout & QSerialPort::DataCarrierDetectSignal)
        bits |= dcd;
    if (pinout & QSerialPort::DataSetReadySignal)
        bits |= dsr;
    if (pinout & QSerialPort::RequestToSendSignal)
        bits |= rts;
    if (pinout & QSerialPort::DataTerminalReadySignal)
        bits |= dtr;
    if (pinout & QSerialPort::RingIndicatorSignal)
        bits |= ri;
    return bits;
}

QByteArray file_header()
{
    QByteArray h(file_header_bytes, '\0');
    char* p = h.data();
    put_le32(p, 0xa1b2c3d4);
    p[4] = 2; // version 2.4
    p[6] = 4;
    // time zone and accuracy stay 0
    put_le32(p + 16, quint32(max_record_bytes));
    put_le32(p + 20, link_type);
    return h;
}

void write_record_header(char* out, qint64 usecs, event what, quint8 lines, quint32 payload_bytes)
{
    // 2500000 splits into 2 seconds and 500000 microseconds.
    const quint32 secs = quint32(usecs / 1000000);
    const quint32 micros = quint32(usecs % 1000000);
    const quint32 length = payload_bytes + event_header_bytes;
    put_le32(out, secs);
    put_le32(out + 4, micros);
    // Captured and original length, equal because the payload is written whole. Both count the
    // event header but not pcap's own: 5 payload bytes give 17.
    put_le32(out + 8, length);
    put_le32(out + 12, length);
    char* e = out + record_header_bytes;
    put_be32(e, secs);
    put_be32(e + 4, micros);
    e[8] = char(what);
    e[9] = char(lines);
    e[10] = 0;
    e[11] = 0;
}

QByteArray record(qint64 usecs, event what, quint8 lines, const QByteArray& payload)
{
    QByteArray r(header_bytes, '\0');
    write_record_header(r.data(), usecs, what, lines, quint32(payload.size()));
    r += payload;
    return r;
}

read_result read_file(const QByteArray& file)
{
    const char* data = file.constData();
    const qint64 size = file.size();
    if (size < file_header_bytes)
        return fault(0, QStringLiteral("not a pcap file: %1 bytes, shorter than its header").arg(size));
    // Read as little endian whatever the file's order, so a big endian file shows its magic
    // reversed, as 0xd4c3b2a1.
    const quint32 magic_le = get32(data, false);
    bool big_endian = false;
    bool nanos = false;
    switch (magic_le) {
    case 0xa1b2c3d4: break;
    case 0xa1b23c4d: nanos = true; break;
    case 0xd4c3b2a1: big_endian = true; break;
    case 0x4d3cb2a1: big_endian = true; nanos = true; break;
    default:
        return fault(0, QStringLiteral("not a pcap file: magic %1").arg(QString::fromLatin1(file.left(4).toHex())));
    }
    if (get16(data + 4, big_endian) != 2)
        return fault(4, QStringLiteral("pcap version %1 is not 2").arg(get16(data + 4, big_endian)));
    const quint32 type = get32(data + 20, big_endian) & 0x0fffffff; // the top bits carry FCS flags
    if (type != link_type)
        return fault(20, QStringLiteral("link type %1 is not %2 (serial line events)").arg(type).arg(link_type));

    read_result r;
    // A file of just its header skips the loop and is a good read with no records.
    qint64 at = file_header_bytes;
    while (at < size) {
        if (size - at < record_header_bytes)
            return fault(at, QStringLiteral("cut short in a record header (%1 of %2 bytes)").arg(size - at).arg(record_header_bytes));
        const quint32 secs = get32(data + at, big_endian);
        const quint32 fraction = get32(data + at + 4, big_endian);
        const quint32 length = get32(data + at + 8, big_endian);
        // Checked before the length is used; it also keeps the conversion to int below in range.
        if (length > max_readable_record_bytes)
            return fault(at, QStringLiteral("record of %1 bytes, over the limit of %2").arg(length).arg(max_readable_record_bytes));
        // A length of exactly 12 is valid and gives an empty payload; a shorter one would make the
        // payload's size negative.
        if (length < quint32(event_header_bytes))
            return fault(at, QStringLiteral("record of %1 bytes, shorter than its %2-byte event header").arg(length).arg(event_header_bytes));
        // Keeps the reads of the event header and the payload inside the file.
        if (size - at - record_header_bytes < qint64(length))
            return fault(at, QStringLiteral("cut short in a record: %1 of %2 bytes")
                                 .arg(size - at - record_header_bytes).arg(length));
        const char* e = data + at + record_header_bytes;
        read_record rec;
        rec.offset = at;
        // Nanoseconds are cut to whole microseconds: 1 second and 2999 nanoseconds give 1000002.
        rec.usecs = qint64(secs) * 1000000 + (nanos ? fraction / 1000 : fraction);
        rec.what = quint8(e[8]);
        rec.lines = quint8(e[9]);
        rec.payload = QByteArray(e + event_header_bytes, int(length) - event_header_bytes);
        r.records.push_back(std::move(rec));
        // Lands on the next record's header, or exactly on size after the last one, which ends the
        // loop without a fault.
        at += record_header_bytes + length;
    }
    r.ok = true;
    return r;
}

} // namespace zr_pcap
