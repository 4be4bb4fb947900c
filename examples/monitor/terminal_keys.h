// SPDX-License-Identifier: MIT
// What keys typed on the monitor's terminal mean. Pure: the session feeds
// whatever read() returned, in pieces of any size, and acts on the result.
#ifndef TERMINAL_KEYS_H
#define TERMINAL_KEYS_H

#include <QByteArray>
#include <QList>
#include <QString>

constexpr char exit_key = 0x1d; // Ctrl-]
constexpr char menu_key = 0x14; // Ctrl-T

struct key_action
{
    enum class kind { send, quit, menu };

    kind what = kind::send;
    QByteArray bytes; // kind::send
    char command = 0; // kind::menu: the key typed after the menu key
};

// Raw mode: keys go to the device as typed, Enter (CR) as the end of line,
// but for the exit key and the menu key with the key after it.
class key_reader
{
public:
    explicit key_reader(const QByteArray& eol) : m_eol(eol) {}
    void set_eol(const QByteArray& eol) { m_eol = eol; }

    // Consecutive bytes to send come as one action. With used, the keys
    // after the first menu command are left for another call, and *used
    // says how many were taken.
    QList<key_action> feed(const QByteArray& keys, int* used = nullptr);

private:
    QByteArray m_eol;
    bool m_menu = false; // the menu key came last, its command is next
};

// A line of UTF-8 being typed, and what the terminal shows for each key.
class edited_line
{
public:
    // A key: Backspace, Ctrl-U, or a byte of a character to add; other
    // control keys mean nothing.
    void edit(char c, QString* screen);
    // A byte of a character; the character is shown once its last byte is in.
    void add(char c, QString* screen);
    // Backspace: the whole last character goes, not a byte of it.
    void rub_out(QString* screen);
    // Ctrl-U.
    void clear(QString* screen);
    // The line so far, which is emptied.
    QString take();
    const QByteArray& bytes() const { return m_line; }

private:
    QByteArray m_line;
};

// Frame mode: a line edited on the terminal and handed over on Enter.
class line_editor
{
public:
    struct result
    {
        QString screen;           // what to write to the terminal for the keys
        QList<QString> lines;     // lines finished by Enter
        bool quit = false;        // the exit key
        QList<char> menu;         // menu commands, in order
    };

    result feed(const QByteArray& keys);
    const QByteArray& pending() const { return m_line.bytes(); }

private:
    edited_line m_line;
    bool m_menu = false;
};

// The menu's question for a file name: a line edited as above, ended by
// Enter, given up on Ctrl-C or Escape (or an empty Enter), and Ctrl-] still
// exits. Keys after the end of the answer are left to the caller.
class answer_prompt
{
public:
    enum class outcome { typing, answered, cancelled, quit };
    struct result
    {
        outcome what = outcome::typing;
        QString screen;  // what to write to the terminal for the keys
        QString answer;  // outcome::answered
        int used = 0;    // keys taken; the rest are not the prompt's
    };

    result feed(const QByteArray& keys);
    // What is typed so far, to show the question again after other output.
    QString typed() const { return QString::fromUtf8(m_line.bytes()); }

private:
    edited_line m_line;
};

// The menu's help, one line.
QString menu_help();

#endif // TERMINAL_KEYS_H
