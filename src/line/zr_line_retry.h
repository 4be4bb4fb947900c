// SPDX-License-Identifier: MIT
// How soon a lost or failed line of each kind is tried again, besides the
// reconnect period every kind shares. The kind of line picks its profile
// here, once; the channel's reconnect schedule (zr_reconnect_schedule.h)
// only reads the numbers.
//
// Thread contract: pure functions, any thread.
#ifndef ZR_LINE_RETRY_H
#define ZR_LINE_RETRY_H

#include "zr_line_names.h"

struct zr_retry_profile
{
    int period_ms = 5000; // the reconnect period: a loud attempt on each tick

    // Quick retries, a port of this system: after a hot-plug or a loss the
    // node may not be usable at once (a bind mount, udev still setting
    // permissions), so a few quiet attempts come before the period's.
    int quick_retries = 0;  // 0: none
    int quick_retry_ms = 0; // between them
    // A line lost again this soon after it opened waits longer before its
    // first quick retry each time, doubling from quick_retry_ms up to
    // flap_delay_max_ms, so a port that fails as it opens cannot spin.
    int short_lived_ms = 0;
    int flap_delay_max_ms = 0;

    // Doubling retries, a network port: the first retry this soon after a
    // loss or a failed open, the wait doubling up to the period.
    int first_retry_ms = 0; // 0: none
};

zr_retry_profile zr_retry_profile_of(const zr_line_name& name);

#endif // ZR_LINE_RETRY_H
