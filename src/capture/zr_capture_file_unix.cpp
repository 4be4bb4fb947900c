// SPDX-License-Identifier: MIT
#include "zr_capture_file.h"

#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes a capture through a bare descriptor, with no buffer of its own. create() fills a
// temporary file by way of append() and renames it over the path, so the path shows either the old
// file or a new one that already holds its header. m_size follows the bytes written, and cut_to()
// moves it back together with the file offset.
QString system_words(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

zr_capture_file::~zr_capture_file()
{
    close();
}

bool zr_capture_file::create(const QString& path, const QByteArray& first, QString* why)
{
    close();
    const QString full = QFileInfo(path).absoluteFilePath();
    // A new file beside the old one, renamed over it: never through a link
    // at path, never with the old file's mode.
    QByteArray temp = (full + QStringLiteral(".XXXXXX")).toLocal8Bit();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        *why = QStringLiteral("cannot write a capture to %1: %2").arg(path, system_words(errno));
        return false;
    }
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    m_fd = fd;
    m_size = 0;
    QString failed;
    if (append(first.constData(), first.size(), &failed) != first.size()
        || ::rename(temp.constData(), full.toLocal8Bit().constData()) != 0) {
        // An empty text means append() took everything and rename() failed; errno is read before
        // unlink() can change it.
        if (failed.isEmpty())
            failed = system_words(errno);
        ::unlink(temp.constData());
        close();
        *why = QStringLiteral("cannot write a capture to %1: %2").arg(path, failed);
        return false;
    }
    return true;
}

qint64 zr_capture_file::append(const char* data, qint64 size, QString* why)
{
    qint64 done = 0;
    while (m_fd >= 0 && done < size) {
        const ssize_t n = ::write(m_fd, data + done, size_t(size - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        *why = system_words(n < 0 ? errno : ENOSPC);
        break;
    }
    m_size += done;
    return done;
}

void zr_capture_file::cut_to(qint64 size)
{
    if (m_fd < 0 || size >= m_size)
        return;
    // ftruncate() leaves the file offset where it was, so without the seek the next write would
    // leave a gap of zeros.
    if (::ftruncate(m_fd, size) == 0 && ::lseek(m_fd, size, SEEK_SET) == size)
        m_size = size;
}

void zr_capture_file::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}
