// SPDX-License-Identifier: MIT
#include "zr_tls_files.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString system_error(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

struct fd_closer
{
    int fd;
    ~fd_closer() { ::close(fd); }
};

} // namespace

bool zr_read_tls_file(const QString& path, QByteArray* out, QString* why)
{
    // O_NONBLOCK: opening a FIFO with no writer returns at once instead of
    // waiting for one; what it is is checked on the descriptor, not the name.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = system_error(errno);
        return false;
    }
    const fd_closer closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        *why = system_error(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = QStringLiteral("not a regular file");
        return false;
    }
    if (st.st_size > max_tls_file_bytes) {
        *why = QStringLiteral("larger than %1 bytes").arg(max_tls_file_bytes);
        return false;
    }
    // Read to the bound and one byte more: a file that grows meanwhile is
    // refused too, never read without end.
    QByteArray data(int(st.st_size) + 1, Qt::Uninitialized);
    qint64 size = 0;
    for (;;) {
        if (size == data.size()) {
            if (size > max_tls_file_bytes) {
                *why = QStringLiteral("larger than %1 bytes").arg(max_tls_file_bytes);
                return false;
            }
            data.resize(int(qMin<qint64>(max_tls_file_bytes + 1, size * 2)));
        }
        const ssize_t n = ::read(fd, data.data() + size, size_t(data.size() - size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = system_error(errno);
            return false;
        }
        if (n == 0)
            break;
        size += n;
    }
    if (size > max_tls_file_bytes) {
        *why = QStringLiteral("larger than %1 bytes").arg(max_tls_file_bytes);
        return false;
    }
    data.resize(int(size));
    *out = data;
    return true;
}
