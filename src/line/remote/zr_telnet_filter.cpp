// SPDX-License-Identifier: MIT
#include "zr_telnet_filter.h"

#include <cstring>

namespace zr_rfc2217 {

namespace {

// Splits a telnet stream with a state machine: subnegotiations are collected and reported,
// everything else is passed on in runs as long as possible. Within feed(), `run` marks the first
// byte not yet passed on. What must outlast a call is in m_state, m_option and m_body, so a
// sequence cut between two feeds is read as if it had come whole.
constexpr unsigned char IAC = 255;
constexpr unsigned char SB = 250;
constexpr unsigned char SE = 240;
constexpr unsigned char WILL = 251;
constexpr unsigned char DONT = 254;

const char iac_byte = char(IAC);

// WILL, WONT, DO and DONT are the consecutive codes 251 to 254.
bool is_negotiation(unsigned char c) { return c >= WILL && c <= DONT; }

} // namespace

bool telnet_filter::append_body(const char* bytes, qsizetype size, sink& out)
{
    // Checked before appending: 4096 bytes still fit, one more breaks the filter. On false the
    // caller must return at once.
    if (m_body.size() + size > max_subnegotiation) {
        m_state = state::broken;
        m_body = QByteArray(); // the memory too
        out.overlong(m_option);
        return false;
    }
    m_body.append(bytes, size);
    return true;
}

void telnet_filter::feed(const char* bytes, qsizetype size, sink& out)
{
    if (!bytes || size <= 0 || m_state == state::broken)
        return;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    qsizetype i = 0;
    qsizetype run = 0; // start of the bytes to pass on, while outside a subnegotiation
    // Does not move `run`; the code that ends a subnegotiation sets it anew.
    auto flush = [&](qsizetype end) {
        if (end > run)
            out.pass(bytes + run, end - run);
    };
    while (i < size) {
        switch (m_state) {
        case state::data: {
            const void* found = std::memchr(p + i, IAC, size_t(size - i));
            if (!found) {
                i = size;
                break;
            }
            i = static_cast<const unsigned char*>(found) - p + 1;
            m_state = state::iac_in_run;
            break;
        }
        case state::iac_in_run:
        case state::iac_held: {
            const unsigned char c = p[i];
            if (c == SB) {
                // Leaves out the IAC at i - 1: for "ab" IAC SB, i is 3 and flush(2) passes "ab". A
                // held IAC is in no run and is simply dropped.
                if (m_state == state::iac_in_run)
                    flush(i - 1);
                m_state = state::sb_option;
                ++i;
                break;
            }
            if (m_state == state::iac_held)
                out.pass(&iac_byte, 1); // the run starts at c, right behind it
            // The second byte of IAC IAC is consumed here, so it cannot start another command.
            m_state = is_negotiation(c) ? state::negotiation : state::data;
            ++i;
            break;
        }
        // The option byte is skipped unread, as it may itself be 255.
        case state::negotiation:
            m_state = state::data;
            ++i;
            break;
        case state::sb_option:
            m_option = p[i++];
            m_body.clear();
            m_state = state::sb_body;
            break;
        case state::sb_body: {
            const void* found = std::memchr(p + i, IAC, size_t(size - i));
            const qsizetype end = found ? static_cast<const unsigned char*>(found) - p : size;
            if (!append_body(bytes + i, end - i, out))
                return;
            i = end;
            if (found) {
                m_state = state::sb_iac;
                ++i;
            }
            break;
        }
        case state::sb_iac: {
            const unsigned char c = p[i];
            if (c == IAC) {
                if (!append_body(&iac_byte, 1, out))
                    return;
                m_state = state::sb_body;
                ++i;
                break;
            }
            // Copied and cleared first, so held() no longer counts the body during the callback.
            const QByteArray body = m_body;
            m_body.clear();
            out.subnegotiation(m_option, body);
            if (c == SE) {
                m_state = state::data;
                run = ++i;
                break;
            }
            out.stray_command(m_option, c);
            // c is read again, as the byte after an IAC not yet passed on.
            m_state = state::iac_held;
            run = i;
            break;
        }
        case state::broken:
            return;
        }
    }
    switch (m_state) {
    case state::data:
    case state::negotiation:
        flush(size);
        break;
    case state::iac_in_run:
        // The IAC is this input's last byte; it stays back because the next feed may begin with
        // SB.
        flush(size - 1);
        m_state = state::iac_held;
        break;
    default:
        break; // inside a subnegotiation, or an IAC held from its end
    }
}

} // namespace zr_rfc2217
