// SPDX-License-Identifier: MIT
#include "zr_cobs_framer.h"

#include <cstring>

namespace zr_framers {

// Turns a zero-delimited byte stream into messages and back. The decoder walks each chunk in
// turns: a code byte opens a block, then runs of its data are copied, and the members carry a
// half-read block over to the next chunk. Wire bytes gather in m_pending until the message is
// delivered or dropped, which settles them into the totals.
cobs_decoder::cobs_decoder(int max_message_bytes) : m_max(bounded_message_bytes(max_message_bytes)) {}

void cobs_decoder::start_over()
{
    m_message.clear();
    m_block_left = 0;
    m_zero_due = false;
    m_started = false;
}

void cobs_decoder::restart()
{
    start_over();
    m_discarding = false;
}

void cobs_decoder::drop()
{
    ++m_totals.dropped;
    count_skipped(0);
    start_over();
    m_discarding = true;
}

void cobs_decoder::take(const char* p, const char* const end, message_sink sink)
{
    while (p < end) {
        if (m_discarding) {
            p = skip_through('\0', p, end);
            if (!p)
                return;
            m_discarding = false;
            continue;
        }
        if (*p == 0) {
            ++p;
            if (!m_started) {
                ++m_pending; // a zero that closes nothing
            } else if (m_block_left != 0) {
                ++m_pending;
                ++m_totals.dropped;
                count_skipped(0);
                // Not drop(): this zero has already closed the bad message, and discarding would
                // swallow the next one.
                start_over();
            } else {
                QByteArray message = std::move(m_message);
                m_message = QByteArray();
                start_over();
                // The 1 is the closing zero, which m_pending does not hold yet; state and counts
                // are settled before the sink runs.
                count_message(1);
                sink(std::move(message));
            }
            continue;
        }
        if (m_block_left == 0) {
            const int code = quint8(*p++);
            ++m_pending;
            m_started = true;
            if (m_zero_due) {
                if (m_message.size() + 1 > m_max) {
                    drop();
                    continue;
                }
                m_message.append('\0');
            }
            m_block_left = code - 1;
            m_zero_due = code < 0xFF;
            continue;
        }
        // The block's data bytes, up to a zero that would cut it short.
        qsizetype run = qMin<qsizetype>(qsizetype(m_block_left), end - p);
        const void* zero = std::memchr(p, 0, size_t(run));
        if (zero)
            run = static_cast<const char*>(zero) - p;
        if (m_message.size() + run > m_max) {
            // The run is still unread, so skip_through() will count it; adding it to m_pending as
            // well would count it twice.
            drop();
            continue;
        }
        m_message.append(p, int(run));
        m_pending += run;
        m_block_left -= int(run);
        p += run;
    }
}

void cobs_encode(const QByteArray& payload, QByteArray& out)
{
    const qsizetype old = out.size();
    const qsizetype n = payload.size();
    // Room for the worst case: 255 non-zero bytes take 255 + 1 + 2 = 258, two code bytes and the
    // closing zero included.
    out.resize(int(old + n + n / 254 + 2));
    char* const base = out.data() + old;
    const char* in = payload.constData();
    qsizetype code_at = 0; // where the current block's code byte goes
    qsizetype o = 1;
    int code = 1;
    for (qsizetype i = 0; i < n; ++i) {
        if (in[i] == 0) {
            base[code_at] = char(code);
            code_at = o++;
            code = 1;
            continue;
        }
        base[o++] = in[i];
        // A full block ends here; the next one is opened only if bytes follow.
        if (++code == 0xFF && i + 1 < n) {
            base[code_at] = char(code);
            code_at = o++;
            code = 1;
        }
    }
    // Also closes a full last block: 254 non-zero bytes end under code 255 with no empty block
    // after them.
    base[code_at] = char(code);
    base[o++] = 0;
    out.resize(int(old + o));
}

} // namespace zr_framers
