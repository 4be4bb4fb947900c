// SPDX-License-Identifier: MIT
#include "raw_terminal.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <termios.h>
#include <unistd.h>

namespace {

termios g_saved;
// -1 while nothing is changed; swapped out so only one caller restores.
std::atomic<int> g_fd{-1};

} // namespace

namespace raw_terminal {

bool enter(int fd, QString* error)
{
    termios tio;
    if (::tcgetattr(fd, &tio) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    g_saved = tio;
    tio.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    tio.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    static bool registered = false;
    if (!registered) {
        std::atexit(restore);
        registered = true;
    }
    g_fd.store(fd);
    if (::tcsetattr(fd, TCSAFLUSH, &tio) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        g_fd.store(-1);
        return false;
    }
    return true;
}

void restore()
{
    const int fd = g_fd.exchange(-1);
    if (fd >= 0)
        ::tcsetattr(fd, TCSANOW, &g_saved); // no waiting for output: the terminal may be gone
}

} // namespace raw_terminal
