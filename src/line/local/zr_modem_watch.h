// SPDX-License-Identifier: MIT
// Changes of a local terminal's input lines (CTS, DSR, DCD, RI), waited for
// on a thread of its own that sleeps in the kernel (TIOCMIWAIT) until a line
// changes: no polling, and nothing at all for a port that is not watched.
// stop() wakes the thread with a signal of its own (handler does nothing,
// installed without SA_RESTART so the wait returns) and joins it.
//
// Thread contract: start(), stop() and the destructor on one thread (the
// line's); report runs on the watch's thread, never after stop() returns.
#ifndef ZR_MODEM_WATCH_H
#define ZR_MODEM_WATCH_H

#include <QString>

#include <functional>
#include <memory>

class zr_modem_watch
{
public:
    // Called on the watch's thread with the lines after each change.
    using report = std::function<void(int lines)>;
    // The wait for a change: 0 on a change, else -1 with errno set (EINTR
    // when woken). The system's TIOCMIWAIT unless a test gives another.
    using wait_function = std::function<int(int fd)>;
    // Reads the lines (see read_lines()); the system's TIOCMGET unless a
    // test gives another.
    using read_function = std::function<int(int fd, QString* why)>;

    zr_modem_watch();
    zr_modem_watch(wait_function wait, read_function read);
    ~zr_modem_watch();
    zr_modem_watch(const zr_modem_watch&) = delete;
    zr_modem_watch& operator=(const zr_modem_watch&) = delete;

    // The lines of the terminal fd now, as QSerialPort::PinoutSignals, or
    // -1 with *why set (a pseudo-terminal has none: ENOTTY or EINVAL).
    static int read_lines(int fd, QString* why);

    // Starts waiting on fd; false with *why set when it cannot.
    bool start(int fd, report on_change, QString* why);
    // Wakes and joins the thread; harmless when not running.
    void stop();
    bool running() const;

private:
    struct thread_state;
    wait_function m_wait;
    read_function m_read;
    std::shared_ptr<thread_state> m_state;
};

#endif // ZR_MODEM_WATCH_H
