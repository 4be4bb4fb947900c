// SPDX-License-Identifier: MIT
#include "file_sender.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString system_words(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

file_sender::file_sender(QObject* parent) : QObject(parent) {}

file_sender::~file_sender()
{
    stop();
    if (m_fd >= 0)
        ::close(m_fd);
}

bool file_sender::open(const QString& path, QString* error)
{
    m_path = path;
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer, and
    // reading it or a terminal would wait for bytes.
    m_fd = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (m_fd < 0) {
        *error = system_words(errno);
        return false;
    }
    struct stat st;
    if (::fstat(m_fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        *error = system_words(EISDIR);
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    return true;
}

void file_sender::start(int piece_size, int tick_ms, const hooks& h)
{
    if (m_fd < 0 || m_notifier)
        return;
    m_hooks = h;
    m_piece_size = qMax(1, piece_size);
    m_timer = new QTimer(this);
    m_timer->setInterval(tick_ms);
    connect(m_timer, &QTimer::timeout, this, &file_sender::on_tick);
    // A FIFO wakes this once its writer has written, or has come and gone;
    // a regular file or /dev/zero is always ready, so reading stops while a
    // piece waits.
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &file_sender::on_readable);
}

void file_sender::stop()
{
    if (m_notifier)
        m_notifier->setEnabled(false);
    if (m_timer)
        m_timer->stop();
}

void file_sender::on_readable()
{
    if (!m_piece.isEmpty() || m_ended)
        return;
    m_piece.resize(m_piece_size);
    const ssize_t n = ::read(m_fd, m_piece.data(), size_t(m_piece.size()));
    const int read_errno = errno;
    m_piece.resize(int(qMax<ssize_t>(0, n)));
    if (n < 0) {
        if (read_errno != EINTR && read_errno != EAGAIN && read_errno != EWOULDBLOCK)
            finish(system_words(read_errno));
        return;
    }
    if (n == 0) {
        finish(QString());
        return;
    }
    m_notifier->setEnabled(false);
    // The first piece after a pause goes at once; the timer paces the rest.
    if (!m_timer->isActive()) {
        m_timer->start();
        on_tick();
    }
}

void file_sender::on_tick()
{
    if (m_piece.isEmpty()) {
        // Nothing read ahead: the timer rests until the file gives more.
        m_timer->stop();
        return;
    }
    if (!m_hooks.may_send() || !m_hooks.send(m_piece))
        return; // the next tick tries again
    m_sent += m_piece.size();
    m_piece.clear();
    m_notifier->setEnabled(true);
}

void file_sender::finish(const QString& error)
{
    stop();
    m_ended = true;
    m_error = error;
    m_piece.clear();
    if (m_hooks.ended)
        m_hooks.ended();
}
