// SPDX-License-Identifier: MIT
#include "zr_driver_baud.h"

#include <sys/ioctl.h>

#if defined(__linux__)
// The kernel's termios2 carries the rate as a number, custom rates too;
// glibc's <termios.h> would clash with it, so it stays out of this file.
#include <asm/termbits.h>

int zr_driver_baud_rate(int fd)
{
    struct termios2 t {};
    if (fd < 0 || ::ioctl(fd, TCGETS2, &t) != 0)
        return -1;
    return int(t.c_ospeed);
}
#else
int zr_driver_baud_rate(int)
{
    return -1;
}
#endif
