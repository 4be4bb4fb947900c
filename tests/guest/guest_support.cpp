// SPDX-License-Identifier: MIT
#include "guest_support.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace zr_guest {

tty_end::tty_end(const QString& path)
{
    // O_NOCTTY keeps the port from becoming the process's controlling terminal. O_NONBLOCK lets
    // the open return without waiting for carrier and makes later reads and writes fail with
    // EAGAIN, so the methods below do their waiting in poll().
    m_fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) {
        m_error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    termios t{};
    if (::tcgetattr(m_fd, &t) == 0) {
        ::cfmakeraw(&t);
        // CLOCAL ignores the modem status lines, so a missing carrier does not hang up the
        // terminal; CREAD enables the receiver.
        t.c_cflag |= CLOCAL | CREAD;
        ::cfsetspeed(&t, B115200);
        ::tcsetattr(m_fd, TCSANOW, &t);
    }
}

tty_end::~tty_end()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// True means the driver took every byte, not that they have left the UART. After false, a first
// part of bytes may already be on its way.
bool tty_end::write(const QByteArray& bytes, int timeout_ms)
{
    QElapsedTimer t;
    t.start();
    qsizetype at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::write(m_fd, bytes.constData() + at, size_t(bytes.size() - at));
        if (n > 0) {
            at += n;
            continue;
        }
        // EAGAIN (output queue full) and EINTR are retried until the deadline; other errors end
        // the call at once.
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        // The timeout covers the whole call, so progress does not extend it.
        const int left = timeout_ms - int(t.elapsed());
        if (left <= 0)
            return false;
        pollfd p{m_fd, POLLOUT, 0};
        ::poll(&p, 1, qMin(left, 100));
    }
    return true;
}

QByteArray tty_end::read_exact(qsizetype n, int timeout_ms)
{
    QByteArray out;
    QElapsedTimer t;
    t.start();
    while (out.size() < n) {
        const int left = timeout_ms - int(t.elapsed());
        if (left <= 0)
            break;
        pollfd p{m_fd, POLLIN, 0};
        // A timeout or a signal goes back to the loop's top, where the time left decides whether
        // to go on.
        if (::poll(&p, 1, left) <= 0)
            continue;
        char buf[4096];
        // Asks only for what is still missing, so later bytes stay in the driver for the next
        // read: with n = 5000, at most 4096 first, then the remaining 904 or more.
        const ssize_t got = ::read(m_fd, buf, size_t(qMin<qsizetype>(sizeof buf, n - out.size())));
        if (got > 0)
            out.append(buf, int(got));
        else if (got == 0 || (errno != EAGAIN && errno != EINTR))
            break;
    }
    // Shorter than n after a timeout or a read error; the caller has to compare.
    return out;
}

QByteArray tty_end::read_until_quiet(int quiet_ms)
{
    QByteArray out;
    for (;;) {
        pollfd p{m_fd, POLLIN, 0};
        // The quiet time starts afresh after each read, so the call lasts as long as bytes keep
        // coming.
        if (::poll(&p, 1, quiet_ms) <= 0)
            return out;
        char buf[4096];
        const ssize_t got = ::read(m_fd, buf, sizeof buf);
        if (got <= 0)
            return out;
        out.append(buf, int(got));
    }
}

void tty_end::drain()
{
    ::tcflush(m_fd, TCIFLUSH);
    // The flush drops only what the driver already holds; this reads away what is still arriving,
    // until 50 ms pass without a byte.
    read_until_quiet(50);
}

int tty_end::lines() const
{
    int bits = 0;
    return ::ioctl(m_fd, TIOCMGET, &bits) == 0 ? bits : -1;
}

bool tty_end::set_lines(int bits, bool on)
{
    return ::ioctl(m_fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0;
}

int tty_end::output_queued() const
{
    int n = 0;
    return ::ioctl(m_fd, TIOCOUTQ, &n) == 0 ? n : -1;
}

// The thread gets its own copy of the pattern but only the number of the descriptor, so end must
// stay open until stop() has returned.
streaming_writer::streaming_writer(tty_end& end, QByteArray pattern, int chunk, int pause_ms)
{
    const int fd = end.fd();
    m_thread = std::thread([this, fd, pattern, chunk, pause_ms] {
        qsizetype at = 0;
        int blocked_ms = 0;
        while (!m_stop && at < pattern.size()) {
            const ssize_t n = ::write(fd, pattern.constData() + at, size_t(qMin<qsizetype>(chunk, pattern.size() - at)));
            if (n > 0) {
                at += n;
                // Counts what the driver accepted; the figure is final once stop() has joined the
                // thread.
                m_written = at;
                blocked_ms = 0;
                if (pause_ms > 0)
                    ::usleep(useconds_t(pause_ms) * 1000);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 50);
            // Adds 50 per fruitless round, however early poll() returned, and any progress resets
            // it: the 201st in a row (10050) gives up.
            if ((blocked_ms += 50) > 10000)
                return; // the cable is stuck: the other end is gone
        }
    });
}

streaming_writer::~streaming_writer()
{
    stop();
}

void streaming_writer::stop()
{
    m_stop = true;
    // The check lets the destructor call stop() again after an explicit one.
    if (m_thread.joinable())
        m_thread.join();
}

port_log::port_log(zr_serial_manager* manager, const QString& name)
    : m_name(name)
{
    // Direct connections run each lambda inside the emit, on the emitting thread. The fields have
    // no lock, so they must be read on that same thread.
    connect(manager, QOverload<const QString&, QSharedPointer<QByteArray>>::of(&zr_serial_manager::signal_data_recv),
            this, [this](const QString& sn, QSharedPointer<QByteArray> data) {
                if (sn == m_name && data)
                    bytes += *data;
            }, Qt::DirectConnection);
    connect(manager, QOverload<const QString&, QSharedPointer<ZrSerialFrame>>::of(&zr_serial_manager::signal_data_recv),
            this, [this](const QString& sn, QSharedPointer<ZrSerialFrame> frame) {
                if (sn == m_name && frame)
                    frames << QByteArray(reinterpret_cast<const char*>(frame.data()), int(sizeof(ZrSerialFrame)));
            }, Qt::DirectConnection);
    connect(manager, &zr_serial_manager::signal_state_changed, this, [this](const QString& sn, SerialErrorType code) {
        if (sn == m_name)
            states << int(code);
    }, Qt::DirectConnection);
    zr_port_events* ev = manager->events();
    connect(ev, &zr_port_events::port_lost, this, [this](const QString& sn, const QString& why) {
        if (sn != m_name)
            return;
        lost << why;
        // Taken inside the signal, so data recorded later can be told from data before the loss. A
        // further loss overwrites both counts.
        bytes_at_loss = bytes.size();
        frames_at_loss = frames.size();
    }, Qt::DirectConnection);
    connect(ev, &zr_port_events::port_restored, this, [this](const QString& sn) {
        if (sn == m_name)
            ++restored;
    }, Qt::DirectConnection);
    connect(ev, &zr_port_events::port_error, this, [this](const QString& sn, const QString& why) {
        if (sn == m_name)
            errors << why;
    }, Qt::DirectConnection);
    connect(ev, &zr_port_events::port_lines_changed, this, [this](const QString& sn, int lines) {
        if (sn == m_name)
            lines_changed << lines;
    }, Qt::DirectConnection);
    // Unlike the others, these two record every port's name, not just m_name.
    connect(ev, &zr_port_events::port_added, this, [this](const QString& sn) { added << sn; }, Qt::DirectConnection);
    connect(ev, &zr_port_events::port_removed, this, [this](const QString& sn) { removed << sn; }, Qt::DirectConnection);
}

} // namespace zr_guest
