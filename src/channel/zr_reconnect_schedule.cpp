// SPDX-License-Identifier: MIT
#include "zr_reconnect_schedule.h"

#include <algorithm>

namespace zr_reconnect {

schedule::schedule(const zr_retry_profile& profile)
    : m_profile(profile)
    , m_doubling_ms(profile.first_retry_ms)
{
}

void schedule::set_enabled(bool on, qint64 now)
{
    // Enabling again while on must not move the anchor, or the period ticks would shift with each
    // call.
    if (on == m_enabled)
        return;
    m_enabled = on;
    m_quick_due = m_doubling_due = -1;
    m_quick_left = 0;
    m_period_anchor = now;
    m_period_due = on ? now + m_profile.period_ms : -1;
}

void schedule::trying()
{
    m_line = line_state::trying;
}

void schedule::opened(qint64 now)
{
    m_line = line_state::open;
    m_opened_at = now;
    m_quick_due = m_doubling_due = -1;
    m_quick_left = 0;
    m_doubling_ms = m_profile.first_retry_ms;
}

void schedule::lost(qint64 now)
{
    // The state is kept even while disabled, so a later set_enabled(true) starts from what the
    // line really does.
    m_line = line_state::closed;
    if (!m_enabled)
        return;
    // A tick that fell due while the line was open is skipped, not made up at once.
    m_period_due = next_period(now);
    if (m_profile.quick_retries > 0) {
        const bool short_lived = m_opened_at >= 0 && now - m_opened_at < m_profile.short_lived_ms;
        // A loss after a long enough open is retried at once. Short-lived opens in a row wait
        // longer each time: with quick_retry_ms at 100 the delays are 100, 200, 400 and so on, the
        // shift stopping at 5 (3200), and flap_delay_max_ms caps them all.
        m_short_lives = short_lived ? m_short_lives + 1 : 0;
        const qint64 delay = m_short_lives == 0
            ? 0
            : std::min<qint64>(m_profile.flap_delay_max_ms,
                               qint64(m_profile.quick_retry_ms) << std::min(m_short_lives - 1, 5));
        m_quick_left = m_profile.quick_retries;
        m_quick_due = now + delay;
    }
    arm_doubling(now);
}

void schedule::failed(qint64 now)
{
    m_line = line_state::closed;
    if (!m_enabled)
        return;
    m_period_due = next_period(now);
    // A chain goes on after any attempt that failed, its own or another's.
    if (m_quick_left > 0 && m_quick_due < 0)
        m_quick_due = now + m_profile.quick_retry_ms;
    arm_doubling(now);
}

void schedule::listed_again(qint64 now)
{
    if (!m_enabled || m_profile.quick_retries <= 0)
        return;
    // While open the loss is still to come, and starts its own chain.
    if (m_line == line_state::open)
        return;
    m_quick_left = m_profile.quick_retries;
    // Under way, the attempt's failure goes on with the chain.
    if (m_line == line_state::closed)
        m_quick_due = now;
}

attempt schedule::tick(qint64 now)
{
    if (!m_enabled || m_line != line_state::closed)
        return attempt::none;
    const bool quick = m_quick_due >= 0 && now >= m_quick_due;
    const bool doubling = m_doubling_due >= 0 && now >= m_doubling_due;
    const bool period = m_period_due >= 0 && now >= m_period_due;
    // Every retry that is due is used up here, even when the quick one wins, so one attempt
    // answers for them all; failed() arms the doubling retry again.
    if (period)
        m_period_due = next_period(now);
    if (doubling)
        m_doubling_due = -1;
    if (quick) {
        m_quick_due = -1;
        --m_quick_left;
        // Further ticks give none until opened(), failed() or lost() reports the outcome.
        m_line = line_state::trying;
        return attempt::quiet;
    }
    if (doubling || period) {
        m_line = line_state::trying;
        return attempt::loud;
    }
    return attempt::none;
}

qint64 schedule::next_ms(qint64 now) const
{
    if (!m_enabled || m_line != line_state::closed)
        return -1;
    qint64 due = -1;
    for (qint64 d : {m_period_due, m_quick_due, m_doubling_due}) {
        if (d >= 0 && (due < 0 || d < due))
            due = d;
    }
    // An overdue retry gives 0, not a negative wait that would read as never.
    return due < 0 ? -1 : std::max<qint64>(0, due - now);
}

qint64 schedule::next_period(qint64 now) const
{
    const qint64 period = m_profile.period_ms;
    // Strictly after now: with anchor 1000 and period 5000, a now of 6000 gives 11000.
    return m_period_anchor + ((now - m_period_anchor) / period + 1) * period;
}

void schedule::arm_doubling(qint64 now)
{
    if (m_profile.first_retry_ms <= 0)
        return;
    m_doubling_due = now + m_doubling_ms;
    // With a first retry of 1000 and a period of 5000 the waits run 1000, 2000, 4000, 5000; only
    // opened() starts them over.
    m_doubling_ms = std::min(2 * m_doubling_ms, m_profile.period_ms);
}

} // namespace zr_reconnect
