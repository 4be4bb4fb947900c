// SPDX-License-Identifier: MIT
#include "bench_streams.h"

#include "zr_frame_codec.h"

namespace zr_bench {

QByteArray frame_stream(int count, quint32 first_seq)
{
    QByteArray out(count * zr_frame::frame_size, Qt::Uninitialized);
    for (int i = 0; i < count; ++i) {
        ZrSerialFrame record{};
        const quint32 seq = first_seq + quint32(i);
        record.user_byte = quint8(seq * 37);
        // Sequence number 65537 is stored as 1 and 1.
        record.data[0] = quint16(seq);
        record.data[1] = quint16(seq >> 16);
        // The other words are different bit ranges of one product, from bit 4 up for word 2 to bit
        // 14 up for word 7, so the contents vary with the number.
        for (int w = 2; w < 8; ++w)
            record.data[w] = quint16(seq * 2654435761u >> (w * 2));
        zr_frame::encode(record, out.data() + i * zr_frame::frame_size);
    }
    return out;
}

QByteArray noise_stream(qsizetype size, quint32 seed)
{
    QByteArray out = pattern(size, seed);
    // A sync pattern by chance is rare but possible; break each one found so
    // the stream is pure noise for the scanner, whatever the chunking.
    for (int at = out.indexOf(QByteArray(reinterpret_cast<const char*>(zr_frame::sync_pattern),
                                         zr_frame::sync_size));
         at >= 0;
         at = out.indexOf(QByteArray(reinterpret_cast<const char*>(zr_frame::sync_pattern),
                                     zr_frame::sync_size), at + 1))
        out[at + 1] = char(0x02);
    return out;
}

} // namespace zr_bench
