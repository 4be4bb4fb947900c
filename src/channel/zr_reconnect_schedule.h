// SPDX-License-Identifier: MIT
// When a channel tries its line again: one state machine for the
// reconnect period, the quick retries of a port of this system and the
// doubling retries of a network port (the profile, zr_line_retry.h, says
// which). No threads, no QObject, no timer: the channel feeds it what the
// line did, with the time, and keeps one timer set to next_ms().
//
//   set_enabled  auto-reconnect on (the period starts now) or off (nothing more)
//   trying       the channel opens the line on its own (the first open)
//   opened       the line is open: nothing is tried while it stays so
//   lost         the line went away: quick or doubling retries begin
//   failed       an attempt (or the first open) failed
//   listed_again the system lists the port again: quick retries start afresh
//   tick         the timer fired: which attempt to make now, if any
//
// At most one attempt is under way and one chain of quick retries runs:
// a listing during a chain restarts its count rather than starting a
// second one. Times are milliseconds on any steady clock.
#ifndef ZR_RECONNECT_SCHEDULE_H
#define ZR_RECONNECT_SCHEDULE_H

#include "zr_line_retry.h"

#include <QtGlobal>

namespace zr_reconnect {

// quiet: a quick retry, whose failure is not reported; loud: a period's
// or a doubling retry's, whose failure is.
enum class attempt { none, quiet, loud };

class schedule
{
public:
    explicit schedule(const zr_retry_profile& profile);

    void set_enabled(bool on, qint64 now);
    bool enabled() const { return m_enabled; }
    void trying();
    void opened(qint64 now);
    void lost(qint64 now);
    void failed(qint64 now);
    void listed_again(qint64 now);
    attempt tick(qint64 now);
    // Milliseconds from now until tick() has something to try; -1 for
    // never (disabled, open, or an attempt under way).
    qint64 next_ms(qint64 now) const;

private:
    enum class line_state { closed, trying, open };

    // The period's first tick after now.
    qint64 next_period(qint64 now) const;
    void arm_doubling(qint64 now);

    const zr_retry_profile m_profile;
    bool m_enabled = false;
    line_state m_line = line_state::closed;
    qint64 m_period_anchor = 0; // ticks at anchor + k * period
    qint64 m_period_due = -1;   // -1: none
    qint64 m_quick_due = -1;
    int m_quick_left = 0;       // quick retries left in the chain
    int m_short_lives = 0;      // losses in a row soon after the open
    qint64 m_opened_at = -1;
    qint64 m_doubling_due = -1;
    int m_doubling_ms = 0;      // the next doubling retry's wait
};

} // namespace zr_reconnect

#endif // ZR_RECONNECT_SCHEDULE_H
