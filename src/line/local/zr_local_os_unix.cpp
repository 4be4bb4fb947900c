// SPDX-License-Identifier: MIT
#include "zr_local_os.h"

#include <QSerialPort>

#include <cerrno>
#include <cstring>

#include <poll.h>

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
    return said;
}

bool hung_up(const QSerialPort& port)
{
    pollfd pfd{int(port.handle()), POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL));
}

} // namespace zr_local_os
