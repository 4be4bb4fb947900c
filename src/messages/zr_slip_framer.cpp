// SPDX-License-Identifier: MIT
#include "zr_slip_framer.h"

#include <cstring>

namespace zr_framers {

namespace {

// Decodes [s, e), which holds no END, to out; each input byte gives at most
// one. Sets bad and stops at an ESC followed by a byte that is no escape.
char* decode_run(const char* s, const char* e, char* out, bool& escape, bool& bad)
{
    while (s < e) {
        if (escape) {
            const char c = *s++;
            if (c == slip::esc_end) {
                *out++ = slip::end;
            } else if (c == slip::esc_esc) {
                *out++ = slip::esc;
            } else {
                bad = true;
                return out;
            }
            escape = false;
            continue;
        }
        const char* hit = static_cast<const char*>(std::memchr(s, slip::esc, size_t(e - s)));
        const char* stop = hit ? hit : e;
        std::memcpy(out, s, size_t(stop - s));
        out += stop - s;
        s = stop;
        if (hit) {
            escape = true;
            ++s;
        }
    }
    return out;
}

} // namespace

slip_decoder::slip_decoder(int max_message_bytes) : m_max(bounded_message_bytes(max_message_bytes)) {}

void slip_decoder::restart()
{
    m_message.clear();
    m_escape = false;
    m_discarding = false;
}

void slip_decoder::drop()
{
    ++m_totals.dropped;
    count_skipped(0);
    m_message.clear();
    m_escape = false;
    m_discarding = true;
}

bool slip_decoder::append_decoded(const char* p, const char* run_end)
{
    while (p < run_end) {
        const qsizetype old = m_message.size();
        // One byte more than fits tells a message that is too long; taking
        // no more input than that bounds the buffer.
        const qsizetype take = qMin<qsizetype>(run_end - p, m_max + 1 - old);
        m_message.resize(int(old + take));
        bool bad = false;
        char* const out = m_message.data() + old;
        const char* const out_end = decode_run(p, p + take, out, m_escape, bad);
        m_message.resize(int(old + (out_end - out)));
        if (bad || m_message.size() > m_max)
            return false;
        p += take;
    }
    return true;
}

void slip_decoder::take(const char* p, const char* const end, message_sink sink)
{
    while (p < end) {
        if (m_discarding) {
            p = skip_through(slip::end, p, end);
            if (!p)
                return;
            m_discarding = false;
            continue;
        }
        const char* const hit = static_cast<const char*>(std::memchr(p, slip::end, size_t(end - p)));
        const char* const run_end = hit ? hit : end;
        if (!append_decoded(p, run_end)) {
            drop(); // the discard above skips from p on, through the END
            continue;
        }
        if (!hit) {
            m_pending += end - p;
            return;
        }
        const qsizetype run = hit + 1 - p;
        p = hit + 1;
        if (m_escape) { // ESC END
            m_pending += run;
            ++m_totals.dropped;
            count_skipped(0);
            m_message.clear();
            m_escape = false;
        } else if (m_message.isEmpty()) {
            m_pending += run; // an END that closes nothing
        } else {
            QByteArray message = std::move(m_message);
            m_message = QByteArray();
            count_message(run);
            sink(std::move(message));
        }
    }
}

void slip_encode(const QByteArray& payload, QByteArray& out)
{
    const qsizetype old = out.size();
    out.resize(int(old + 2 * payload.size() + 2));
    char* o = out.data() + old;
    *o++ = slip::end;
    for (const char c : payload) {
        if (c == slip::end) {
            *o++ = slip::esc;
            *o++ = slip::esc_end;
        } else if (c == slip::esc) {
            *o++ = slip::esc;
            *o++ = slip::esc_esc;
        } else {
            *o++ = c;
        }
    }
    *o++ = slip::end;
    out.resize(int(o - out.constData()));
}

} // namespace zr_framers
