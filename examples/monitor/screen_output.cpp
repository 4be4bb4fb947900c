// SPDX-License-Identifier: MIT
#include "screen_output.h"

#include <cerrno>
#include <cstring>
#include <langinfo.h>
#include <poll.h>
#include <unistd.h>

namespace screen_output {

// Repeats write() until no bytes are left, and tells UTF-8 locales by two exact codeset spellings.
// A short write just moves the pointer on: with 4 of 10 bytes taken, 6 are left for the next
// round.
bool write_all(int fd, const QByteArray& bytes, QString* error)
{
    const char* data = bytes.constData();
    size_t left = size_t(bytes.size());
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n >= 0) {
            data += n;
            left -= size_t(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Sleeps without a time limit until fd can take more; the result is ignored because
            // the retried write() reports any real error.
            pollfd p = {fd, POLLOUT, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}

bool locale_is_utf8()
{
    const char* set = ::nl_langinfo(CODESET);
    return set && (std::strcmp(set, "UTF-8") == 0 || std::strcmp(set, "utf8") == 0);
}

} // namespace screen_output
