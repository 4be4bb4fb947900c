// SPDX-License-Identifier: MIT
// The user's terminal for a program under test: a pseudo-terminal whose
// slave end is the program's controlling terminal and its standard input,
// output and error, while the test holds the master end to type keys and
// read the screen, as a terminal emulator would.
#ifndef USER_TERMINAL_H
#define USER_TERMINAL_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/types.h>
#include <termios.h>

class user_terminal
{
public:
    // Starts program with args on a new terminal in cooked mode (as a
    // shell leaves it). started() says whether that worked.
    user_terminal(const QString& program, const QStringList& args);
    // Kills the program if it still runs.
    ~user_terminal();
    user_terminal(const user_terminal&) = delete;
    user_terminal& operator=(const user_terminal&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    // Sends bytes as typed keys.
    bool type(const QByteArray& keys);
    // Waits until the screen (everything written so far) holds text.
    bool wait_for_screen(const QByteArray& text, int timeout_ms);
    // Waits until the program takes its keys unprocessed (no canonical mode, no echo).
    bool wait_for_raw_mode(int timeout_ms);
    const QByteArray& screen();

    // The terminal's settings as the program left them.
    termios settings() const;
    // The exit code, or -1 if the program did not end by itself in time
    // or ended by a signal.
    int wait_for_exit(int timeout_ms);

private:
    void read_available();

    pid_t m_pid = -1;
    int m_master = -1;
    int m_slave = -1; // kept to look at its settings after the program ended
    int m_status = 0;
    bool m_exited = false;
    QByteArray m_screen;
};

#endif // USER_TERMINAL_H
