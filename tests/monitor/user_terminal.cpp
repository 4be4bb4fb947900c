// SPDX-License-Identifier: MIT
#include "user_terminal.h"

#include <QElapsedTimer>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Runs a program on a pseudo-terminal and lets a test type keys and poll for its output, its
// terminal settings and its end. The constructor opens the pair and forks; if either fails, m_pid
// stays -1. Output gathers in m_screen only when screen() or wait_for_exit() drains the master.
// Once wait_for_exit() has reaped the child, m_exited keeps the destructor from signalling a pid
// that may since belong to another process.
user_terminal::user_terminal(const QString& program, const QStringList& args)
{
    if (::openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) != 0)
        return;
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    termios tio;
    ::tcgetattr(m_slave, &tio);
    tio.c_lflag |= ICANON | ECHO | ISIG;
    ::tcsetattr(m_slave, TCSANOW, &tio);

    // Everything the child needs is made before fork(): after it, in a
    // process with threads, only async-signal-safe calls are allowed.
    std::vector<QByteArray> strings;
    strings.push_back(program.toLocal8Bit());
    for (const QString& arg : args)
        strings.push_back(arg.toLocal8Bit());
    // These pointers borrow the buffers in strings, which must stay untouched until execv().
    std::vector<char*> argv;
    for (QByteArray& s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0)
        return;
    // TIOCSCTTY needs a session leader, so setsid() comes first. The dup2() copies lose FD_CLOEXEC
    // and survive execv(). A failed execv() shows up as exit code 127, with started() still true.
    if (pid == 0) {
        ::setsid();
        ::ioctl(m_slave, TIOCSCTTY, 0);
        ::dup2(m_slave, STDIN_FILENO);
        ::dup2(m_slave, STDOUT_FILENO);
        ::dup2(m_slave, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    m_pid = pid;
}

user_terminal::~user_terminal()
{
    if (m_pid > 0 && !m_exited) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &m_status, 0);
    }
    if (m_master >= 0)
        ::close(m_master);
    if (m_slave >= 0)
        ::close(m_slave);
}

bool user_terminal::type(const QByteArray& keys)
{
    qsizetype done = 0;
    while (done < keys.size()) {
        // A write may be partial: if 4 of 10 bytes go through, the next starts at offset 4 with 6
        // left.
        const ssize_t n = ::write(m_master, keys.constData() + done, size_t(keys.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

void user_terminal::read_available()
{
    char chunk[4096];
    for (;;) {
        // The zero timeout keeps read() from blocking when nothing is waiting.
        pollfd p = {m_master, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
            return;
        const ssize_t n = ::read(m_master, chunk, sizeof chunk);
        if (n <= 0)
            return;
        m_screen.append(chunk, int(n));
    }
}

const QByteArray& user_terminal::screen()
{
    read_available();
    return m_screen;
}

bool user_terminal::wait_for_screen(const QByteArray& text, int timeout_ms)
{
    QElapsedTimer clock;
    clock.start();
    // Earlier output counts too, so text already shown matches at once.
    while (!screen().contains(text)) {
        if (clock.elapsed() > timeout_ms)
            return false;
        QThread::msleep(10);
    }
    return true;
}

termios user_terminal::settings() const
{
    termios tio = {};
    ::tcgetattr(m_slave, &tio);
    return tio;
}

bool user_terminal::wait_for_raw_mode(int timeout_ms)
{
    QElapsedTimer clock;
    clock.start();
    // Either flag still set keeps it waiting.
    while (settings().c_lflag & (ICANON | ECHO)) {
        if (clock.elapsed() > timeout_ms)
            return false;
        QThread::msleep(10);
    }
    return true;
}

int user_terminal::wait_for_exit(int timeout_ms)
{
    if (m_pid <= 0)
        return -1;
    QElapsedTimer clock;
    clock.start();
    while (!m_exited) {
        read_available();
        const pid_t done = ::waitpid(m_pid, &m_status, WNOHANG);
        if (done == m_pid) {
            m_exited = true;
            break;
        }
        if (clock.elapsed() > timeout_ms)
            return -1;
        QThread::msleep(10);
    }
    // Collects what the program wrote between the last read and its exit.
    read_available();
    return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
}
