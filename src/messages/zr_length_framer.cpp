// SPDX-License-Identifier: MIT
#include "zr_length_framer.h"

namespace zr_framers {

length_decoder::length_decoder(const length_format& format)
    : m_format(format), m_header(format.header_bytes())
{
}

void length_decoder::restart()
{
    m_held.clear();
    m_start = 0;
}

qsizetype length_decoder::message_size(const char* h) const
{
    const quint8* field = reinterpret_cast<const quint8*>(h) + m_format.offset;
    quint64 value = 0;
    for (int i = 0; i < m_format.field_bytes; ++i)
        value = (value << 8) | field[m_format.big_endian ? i : m_format.field_bytes - 1 - i];
    const qint64 body = qint64(value) + m_format.adjust;
    if (body < 0 || m_header + body > m_format.max_message_bytes)
        return -1;
    return qsizetype(m_header + body);
}

void length_decoder::reject_start()
{
    ++m_totals.dropped;
    ++m_totals.skipped;
}

void length_decoder::take(const char* p, const char* const end, message_sink sink)
{
    while (p < end) {
        if (m_start == m_held.size()) {
            // Nothing held: hunt in the bytes in view, no copies.
            m_held.clear();
            m_start = 0;
            while (end - p >= m_header) {
                const qsizetype total = message_size(p);
                if (total < 0) {
                    reject_start();
                    ++p;
                    continue;
                }
                if (end - p < total)
                    break;
                count_message(total);
                const char* const message = p;
                p += total;
                sink(QByteArray(message, int(total)));
            }
            m_held.append(p, int(end - p));
            m_pending = end - p;
            return;
        }
        // A candidate begun in an earlier feed: its header first, then its body.
        qsizetype avail = m_held.size() - m_start;
        if (avail < m_header) {
            const qsizetype take = qMin<qsizetype>(m_header - avail, end - p);
            m_held.append(p, int(take));
            m_pending += take;
            p += take;
            avail += take;
            if (avail < m_header)
                return;
        }
        const qsizetype total = message_size(m_held.constData() + m_start);
        if (total < 0) {
            reject_start();
            --m_pending;
            ++m_start;
            // Linear however many false headers: at most header_bytes() moved per as many rejects.
            if (m_start >= m_header && m_start < m_held.size()) {
                m_held.remove(0, int(m_start));
                m_start = 0;
            }
            continue;
        }
        if (avail < total) {
            const qsizetype take = qMin<qsizetype>(total - avail, end - p);
            m_held.append(p, int(take));
            m_pending += take;
            p += take;
            if (avail + take < total)
                return;
        }
        QByteArray message = m_start == 0 ? std::move(m_held) : m_held.mid(int(m_start), int(total));
        m_held = QByteArray();
        m_start = 0;
        count_message(0);
        sink(std::move(message));
    }
}

bool length_encode(const QByteArray& payload, const length_format& format, QByteArray& out)
{
    if (payload.size() < format.offset)
        return false;
    const qint64 value = qint64(payload.size()) - format.offset - format.adjust;
    const int bits = 8 * format.field_bytes;
    if (value < 0 || (bits < 64 && quint64(value) >> bits != 0))
        return false;
    out.reserve(out.size() + payload.size() + format.field_bytes);
    out.append(payload.constData(), format.offset);
    for (int i = 0; i < format.field_bytes; ++i) {
        const int shift = 8 * (format.big_endian ? format.field_bytes - 1 - i : i);
        out.append(char(quint64(value) >> shift));
    }
    out.append(payload.constData() + format.offset, payload.size() - format.offset);
    return true;
}

} // namespace zr_framers
