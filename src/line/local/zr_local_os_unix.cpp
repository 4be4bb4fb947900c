// SPDX-License-Identifier: MIT
#include "zr_local_os.h"

#include <QSerialPort>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace zr_local_os {

namespace {
bool says_nothing(const QString& said)
{
    return said.isEmpty() || said == QLatin1String("Unknown error");
}
} // namespace

void clear_error()
{
    errno = 0;
}

QString refusal_reason(const QSerialPort& port)
{
    const int saved_errno = errno;
    const QString said = port.errorString();
    if (saved_errno != 0 && says_nothing(said))
        return QString::fromLocal8Bit(std::strerror(saved_errno));
    return said;
}

QString loss_reason(const QSerialPort& port)
{
    const QString said = port.errorString();
    if (says_nothing(said) || said == QLatin1String("No error"))
        return QStringLiteral("the device hung up");
    // Qt's calls on a terminal whose other end is gone fail with ENOTTY,
    // which names the call, not what happened.
    if (said == QString::fromLocal8Bit(std::strerror(ENOTTY)) && hung_up(port))
        return QStringLiteral("the terminal hung up: the device went away");
    return said;
}

bool hung_up(const QSerialPort& port)
{
    pollfd pfd{int(port.handle()), POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL));
}

int hold_if_draining(const QSerialPort& port)
{
    const int fd = int(port.handle());
    int queued = 0;
    if (fd < 0 || ::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0)
        return -1;
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

void close_held(int fd)
{
    if (fd >= 0)
        std::thread([fd] { ::close(fd); }).detach();
}

} // namespace zr_local_os
