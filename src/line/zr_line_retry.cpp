// SPDX-License-Identifier: MIT
#include "zr_line_retry.h"

zr_retry_profile zr_retry_profile_of(const zr_line_name& name)
{
    zr_retry_profile p;
    if (name.local()) {
        p.quick_retries = 8;
        p.quick_retry_ms = 60;
        p.short_lived_ms = 1000;
        p.flap_delay_max_ms = 1000;
    } else if (name.network()) {
        p.first_retry_ms = 100;
    }
    // A loopback is never lost: the period alone.
    return p;
}
