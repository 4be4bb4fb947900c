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

    // Consecutive bytes to send come as one action.
    QList<key_action> feed(const QByteArray& keys);

private:
    QByteArray m_eol;
    bool m_menu = false; // the menu key came last, its command is next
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
    const QByteArray& pending() const { return m_line; }

private:
    QByteArray m_line;
    bool m_menu = false;
};

// The menu's help, one line.
QString menu_help();

#endif // TERMINAL_KEYS_H
