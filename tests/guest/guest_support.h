// SPDX-License-Identifier: MIT
// What the guest tests share: the device's end of a real UART (a guest
// ttyS opened raw), and a log of what the host hears of one port.
#ifndef ZR_GUEST_SUPPORT_H
#define ZR_GUEST_SUPPORT_H

#include "guest_rig.h"
#include "zr_serial_manager.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QStringList>

#include <atomic>
#include <mutex>
#include <thread>

namespace zr_guest {

constexpr int wait_ms = 30000; // generous: an emulated machine on a shared host

// A terminal opened raw and non-blocking: the device's end of a cable, or a
// second handle on a port the library has open.
class tty_end
{
public:
    explicit tty_end(const QString& path);
    ~tty_end();
    tty_end(const tty_end&) = delete;
    tty_end& operator=(const tty_end&) = delete;

    bool ok() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    QString error() const { return m_error; }

    bool write(const QByteArray& bytes, int timeout_ms = wait_ms);
    QByteArray read_exact(qsizetype n, int timeout_ms);
    // What arrives within quiet_ms after the last byte.
    QByteArray read_until_quiet(int quiet_ms);
    void drain();

    int lines() const;             // TIOCMGET, -1 on failure
    bool set_lines(int bits, bool on); // TIOCMBIS / TIOCMBIC with TIOCM_* bits
    int output_queued() const;     // TIOCOUTQ, -1 on failure

private:
    int m_fd = -1;
    QString m_error;
};

// Writes a byte pattern to a tty_end on a thread of its own until stopped
// or the line blocks for long; what was written is known exactly.
class streaming_writer
{
public:
    streaming_writer(tty_end& end, QByteArray pattern, int chunk = 64, int pause_ms = 2);
    ~streaming_writer();
    void stop();
    qsizetype written() const { return m_written; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<qsizetype> m_written{0};
    std::thread m_thread;
};

// What the host hears of one port, recorded on the manager's thread.
class port_log : public QObject
{
public:
    port_log(zr_serial_manager* manager, const QString& name);
    QByteArray bytes;
    QList<QByteArray> frames; // each frame's 24 bytes as the record holds them
    QStringList lost, errors, added, removed;
    int restored = 0;
    QList<int> states;
    QList<int> lines_changed; // port_lines_changed, in order
    // Received bytes (or frames) counted when port_lost came.
    qsizetype bytes_at_loss = -1, frames_at_loss = -1;

private:
    QString m_name;
};

// Runs the event loop until cond() holds or timeout_ms passes.
template <typename F>
bool wait_until(F cond, int timeout_ms = wait_ms);

} // namespace zr_guest

// Skips (or, under CI, fails) outside the guest rig.
#define ZR_GUEST_REQUIRE() GUEST_REQUIRE()

#include <QCoreApplication>
#include <QThread>

template <typename F>
bool zr_guest::wait_until(F cond, int timeout_ms)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

#endif // ZR_GUEST_SUPPORT_H
