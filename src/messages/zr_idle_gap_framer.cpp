// SPDX-License-Identifier: MIT
#include "zr_idle_gap_framer.h"

namespace zr_framers {

idle_gap_decoder::idle_gap_decoder(int max_message_bytes) : m_max(bounded_message_bytes(max_message_bytes)) {}

void idle_gap_decoder::restart()
{
    m_message.clear();
    m_discarding = false;
}

void idle_gap_decoder::take(const char* data, const char* end, message_sink)
{
    const qsizetype size = end - data;
    if (m_discarding) {
        m_totals.skipped += quint64(size);
        return;
    }
    if (m_message.size() + size > m_max) {
        ++m_totals.dropped;
        count_skipped(size);
        m_message.clear();
        m_discarding = true;
        return;
    }
    m_message.append(data, int(size));
    m_pending += size;
}

void idle_gap_decoder::end_message(message_sink sink)
{
    if (m_discarding) {
        m_discarding = false;
        return;
    }
    if (m_message.isEmpty())
        return;
    QByteArray message = std::move(m_message);
    m_message = QByteArray();
    count_message(0);
    sink(std::move(message));
}

int idle_gap_default_us(int baud_rate, int data_bits, int parity, int stop_bits)
{
    if (baud_rate <= 0)
        return 0;
    // In half bits, so that one and a half stop bits stay exact.
    const qint64 stop_halves = stop_bits == 3 ? 3 : stop_bits == 2 ? 4 : 2;
    const qint64 char_halves = 2 * (1 + qint64(data_bits) + (parity > 0 ? 1 : 0)) + stop_halves;
    // 3.5 characters = 7/2 characters; char_halves/2 bits each; 1e6 us per second.
    const qint64 numerator = 7 * char_halves * 1000000;
    const qint64 denominator = 4 * qint64(baud_rate);
    return int((numerator + denominator - 1) / denominator);
}

} // namespace zr_framers
