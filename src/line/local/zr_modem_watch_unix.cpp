// SPDX-License-Identifier: MIT
#include "zr_modem_watch.h"

#include "zr_thread_list.h"

#include <QSerialPort>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>

namespace {

// The signal that wakes a watch; only ever sent to a watch's own thread.
int wake_signal()
{
    return SIGRTMIN + 5;
}

void on_wake(int) {}

// Installs the do-nothing handler once. A host that handles the signal
// itself keeps its handler, and watching is refused rather than taken from it.
bool wake_handler_ready(QString* why)
{
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        struct sigaction old {};
        if (sigaction(wake_signal(), nullptr, &old) != 0)
            return;
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)
            return;
        if ((old.sa_flags & SA_SIGINFO) && old.sa_sigaction != nullptr)
            return;
        struct sigaction act {};
        act.sa_handler = on_wake;
        sigemptyset(&act.sa_mask);
        act.sa_flags = 0; // no SA_RESTART: the wait must return
        ready = sigaction(wake_signal(), &act, nullptr) == 0;
    });
    if (!ready && why)
        *why = QStringLiteral("modem lines: signal %1, which wakes the watch, is taken by the program")
                   .arg(wake_signal());
    return ready;
}

int system_wait(int fd)
{
    return ::ioctl(fd, TIOCMIWAIT, TIOCM_CTS | TIOCM_DSR | TIOCM_CD | TIOCM_RNG);
}

int pinout_of(int bits)
{
    int lines = 0;
    if (bits & TIOCM_DTR) lines |= QSerialPort::DataTerminalReadySignal;
    if (bits & TIOCM_RTS) lines |= QSerialPort::RequestToSendSignal;
    if (bits & TIOCM_CTS) lines |= QSerialPort::ClearToSendSignal;
    if (bits & TIOCM_DSR) lines |= QSerialPort::DataSetReadySignal;
    if (bits & TIOCM_CD) lines |= QSerialPort::DataCarrierDetectSignal;
    if (bits & TIOCM_RNG) lines |= QSerialPort::RingIndicatorSignal;
    return lines;
}

// Small: the thread only waits and reports.
constexpr size_t watch_stack_bytes = 256 * 1024;
// How often stop() repeats the wake while the thread has not seen it (the
// signal may land just before the thread enters its wait).
constexpr auto wake_repeat = std::chrono::milliseconds(5);

} // namespace

struct zr_modem_watch::thread_state
{
    int fd = -1;
    report on_change;
    wait_function wait;
    read_function read;
    pthread_t thread{};
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false; // under mutex

    void run()
    {
        // The wait sees only changes after it begins: it begins right after
        // a read that found nothing new, so a change during a report is
        // read again rather than missed.
        int last = -1;
        while (!stopping.load()) {
            const int lines = read(fd, nullptr);
            if (lines < 0)
                break;
            if (lines != last) {
                last = lines;
                on_change(lines);
                continue;
            }
            if (wait(fd) < 0 && errno != EINTR)
                break; // the device went away: the line reports that itself
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            ended = true;
            ended_cv.notify_all();
        }
        zr_thread_list::note_leaving(); // joined, but still listed until reaped
    }

    static void* entry(void* self)
    {
        static_cast<thread_state*>(self)->run();
        return nullptr;
    }
};

zr_modem_watch::zr_modem_watch()
    : m_wait(system_wait)
    , m_read(&zr_modem_watch::read_lines)
{
}

zr_modem_watch::zr_modem_watch(wait_function wait, read_function read)
    : m_wait(std::move(wait))
    , m_read(std::move(read))
{
}

zr_modem_watch::~zr_modem_watch()
{
    stop();
}

int zr_modem_watch::read_lines(int fd, QString* why)
{
    int bits = 0;
    if (::ioctl(fd, TIOCMGET, &bits) < 0) {
        if (why)
            *why = QStringLiteral("modem lines: ") + QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    return pinout_of(bits);
}

bool zr_modem_watch::start(int fd, report on_change, QString* why)
{
    stop();
    if (m_read(fd, why) < 0 || !wake_handler_ready(why))
        return false;
    auto state = std::make_shared<thread_state>();
    state->fd = fd;
    state->on_change = std::move(on_change);
    state->wait = m_wait;
    state->read = m_read;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, watch_stack_bytes);
    // Born with every signal blocked but the wake, so it takes no host's signal.
    sigset_t all, old;
    sigfillset(&all);
    sigdelset(&all, wake_signal());
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int failed = pthread_create(&state->thread, &attr, &thread_state::entry, state.get());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (failed != 0) {
        if (why)
            *why = QStringLiteral("modem lines: no thread to watch them: ")
                   + QString::fromLocal8Bit(std::strerror(failed));
        return false;
    }
    m_state = std::move(state);
    return true;
}

void zr_modem_watch::stop()
{
    if (!m_state)
        return;
    thread_state& s = *m_state;
    s.stopping.store(true);
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        while (!s.ended) {
            pthread_kill(s.thread, wake_signal());
            s.ended_cv.wait_for(lock, wake_repeat);
        }
    }
    pthread_join(s.thread, nullptr);
    m_state.reset();
}

bool zr_modem_watch::running() const
{
    return m_state != nullptr;
}
