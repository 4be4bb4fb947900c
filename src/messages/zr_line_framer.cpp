// SPDX-License-Identifier: MIT
#include "zr_line_framer.h"

#include <cstring>

namespace zr_framers {

namespace {
// Room given to a line begun at most: a long line grows as usual beyond.
constexpr qsizetype line_reserve_max = 4096;
} // namespace

line_decoder::line_decoder(const QByteArray& delimiter, bool strip_delimiter, int max_message_bytes)
    : m_delimiter(delimiter)
    , m_strip(strip_delimiter)
    , m_max(bounded_message_bytes(max_message_bytes))
    , m_hold_limit(m_max + delimiter.size() - 1 - (strip_delimiter ? 0 : delimiter.size()))
{
}

void line_decoder::restart()
{
    m_held.clear();
    m_discarding = false;
}

const char* line_decoder::find_end(const char* p, const char* end) const
{
    const qsizetype d = m_delimiter.size();
    const char* delim = m_delimiter.constData();
    // Straddling the held bytes and these, earliest start first; it ends
    // before any delimiter wholly in view could.
    const qsizetype carried = qMin<qsizetype>(m_held.size(), d - 1);
    const char* held_end = m_held.constData() + m_held.size();
    for (qsizetype s = carried; s >= 1; --s) {
        if (end - p < d - s)
            break; // this one and every later one end beyond the bytes in view
        if (std::memcmp(held_end - s, delim, size_t(s)) == 0 && std::memcmp(p, delim + s, size_t(d - s)) == 0)
            return p + (d - s);
    }
    if (d == 1) {
        const void* hit = std::memchr(p, delim[0], size_t(end - p));
        return hit ? static_cast<const char*>(hit) + 1 : nullptr;
    }
    for (const char* q = p; end - q >= d; ++q) {
        q = static_cast<const char*>(std::memchr(q, delim[0], size_t(end - q - d + 1)));
        if (!q)
            return nullptr;
        if (std::memcmp(q + 1, delim + 1, size_t(d - 1)) == 0)
            return q + d;
    }
    return nullptr;
}

void line_decoder::take(const char* p, const char* const end, message_sink sink)
{
    while (p < end) {
        const char* const line_end = find_end(p, end);
        if (!line_end) {
            hold(p, end);
            return;
        }
        const qsizetype run = line_end - p;
        if (m_discarding) {
            // The rest of a line dropped when it grew too long.
            m_held.clear();
            m_discarding = false;
            count_skipped(run);
            p = line_end;
            continue;
        }
        const qsizetype total = m_held.size() + run;
        const qsizetype handed = m_strip ? total - m_delimiter.size() : total;
        if (handed > m_max) {
            ++m_totals.dropped;
            m_held.clear();
            count_skipped(run);
            p = line_end;
            continue;
        }
        QByteArray message;
        if (m_held.isEmpty()) {
            message = QByteArray(p, int(handed));
        } else {
            // Only what the message keeps is copied; a delimiter that began
            // in the held bytes is cut from them instead.
            const qsizetype kept = handed - m_held.size();
            if (kept >= 0)
                m_held.append(p, int(kept));
            else
                m_held.truncate(int(handed));
            message = std::move(m_held);
            m_held = QByteArray();
        }
        m_last_line = total;
        count_message(run);
        p = line_end;
        sink(std::move(message));
    }
}

void line_decoder::hold(const char* p, const char* end)
{
    if (!m_discarding && m_held.size() + (end - p) <= m_hold_limit) {
        if (m_held.isEmpty())
            m_held.reserve(int(qBound<qsizetype>(end - p, m_last_line, qMin(m_hold_limit, line_reserve_max))));
        m_held.append(p, int(end - p));
        m_pending += end - p;
        return;
    }
    if (!m_discarding) {
        ++m_totals.dropped;
        m_discarding = true;
    }
    keep_tail(p, end);
}

void line_decoder::keep_tail(const char* p, const char* end)
{
    const qsizetype keep = m_delimiter.size() - 1;
    const qsizetype run = end - p;
    const qsizetype before = m_held.size();
    if (keep == 0)
        m_held.clear();
    else if (run >= keep)
        m_held = QByteArray(end - keep, int(keep));
    else
        m_held = m_held.right(int(keep - run)) + QByteArray(p, int(run));
    m_totals.skipped += quint64(before + run - m_held.size());
    m_pending = m_held.size();
}

void encode_line(const QByteArray& payload, const QByteArray& delimiter, QByteArray& out)
{
    out.reserve(out.size() + payload.size() + delimiter.size());
    out.append(payload).append(delimiter);
}

} // namespace zr_framers
