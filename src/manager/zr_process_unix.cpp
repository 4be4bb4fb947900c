// SPDX-License-Identifier: MIT
#include "zr_process.h"

#include <unistd.h>

// Asks the system on each call and keeps no copy.
qint64 zr_this_process()
{
    return qint64(::getpid());
}
