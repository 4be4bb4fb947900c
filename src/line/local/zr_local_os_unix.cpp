// SPDX-License-Identifier: MIT
#include "zr_local_os.h"

#include "zr_thread_list.h"

#include <QFile>
#include <QSerialPort>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace zr_local_os {

namespace {
bool says_nothing(const QString& said)
{
    return said.isEmpty() || said == QLatin1String("Unknown error");
}

// Only asked about things that are not character devices, so the last line is left for whatever
// the tests above do not name.
QString kind_of_file(mode_t mode)
{
    if (S_ISREG(mode))
        return QStringLiteral("a regular file");
    if (S_ISDIR(mode))
        return QStringLiteral("a directory");
    if (S_ISBLK(mode))
        return QStringLiteral("a block device");
    if (S_ISFIFO(mode))
        return QStringLiteral("a pipe");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a terminal");
}

} // namespace

path_target look_up_path(const QString& path)
{
    path_target out;
    const QByteArray given = QFile::encodeName(path);
    char real[PATH_MAX];
    // Fails for a dangling link as well as for a missing path, and both come back with exists
    // false. The stat() below can still fail if the node vanishes in between, so exists is set
    // only after both calls succeed.
    if (!::realpath(given.constData(), real))
        return out;
    struct stat st;
    if (::stat(real, &st) != 0)
        return out;
    out.exists = true;
    out.real_path = QFile::decodeName(real);
    out.char_device = S_ISCHR(st.st_mode);
    if (out.char_device)
        out.device = quint64(st.st_rdev);
    else
        out.kind = kind_of_file(st.st_mode);
    return out;
}

unsigned device_major(quint64 dev)
{
    return major(dev);
}

unsigned device_minor(quint64 dev)
{
    return minor(dev);
}

void clear_error()
{
    errno = 0;
}

QString refusal_reason(const QSerialPort& port)
{
    // Saved before anything else, since later calls may overwrite errno.
    const int saved_errno = errno;
    const QString said = port.errorString();
    // With errno at 0 the system has nothing to add, so Qt's words are returned even when they are
    // vague.
    if (saved_errno != 0 && says_nothing(said))
        return QString::fromLocal8Bit(std::strerror(saved_errno));
    return said;
}

QString open_refusal_reason(const QSerialPort& port)
{
    const int saved_errno = errno;
    const QString said = port.errorString();
    // EMFILE is the process's own limit on descriptors, ENFILE the whole system's. For either, the
    // result reads like "Permission error (Too many open files)", unless Qt's words already
    // contain the system's.
    if (saved_errno != EMFILE && saved_errno != ENFILE)
        return said;
    const QString system = QString::fromLocal8Bit(std::strerror(saved_errno));
    return said.contains(system, Qt::CaseInsensitive) ? said : said + QStringLiteral(" (") + system + QLatin1Char(')');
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
    // A timeout of 0 asks without waiting. poll() reports the three error conditions whether or
    // not they are requested, and it ignores a negative descriptor, so a port without one counts
    // as not hung up.
    pollfd pfd{int(port.handle()), POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL));
}

int hold_if_draining(const QSerialPort& port)
{
    const int fd = int(port.handle());
    int queued = 0;
    if (fd < 0 || ::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0)
        return -1;
    // The copy refers to the same open terminal, so the port's own close is not the last one and
    // does not wait. Close-on-exec keeps a started program from inheriting the copy. A failed
    // fcntl() also gives -1, and the port then closes as if nothing were held.
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

void close_held(int fd)
{
    if (fd < 0)
        return;
    try {
        // Noted before the thread exists, because the new thread may reach its leaving note before
        // the constructor returns; the catch block takes the note back.
        zr_thread_list::note_starting();
        std::thread([fd] {
            ::close(fd);
            zr_thread_list::note_detached_leaving();
        }).detach();
    } catch (const std::system_error&) {
        zr_thread_list::note_not_started();
        ::close(fd); // no thread to spare: the wait for the drain is had here
    }
}

} // namespace zr_local_os
