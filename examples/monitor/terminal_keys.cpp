#include "terminal_keys.h"

namespace {

constexpr char enter_key = '\r';

void append_send(QList<key_action>* actions, const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return;
    if (!actions->isEmpty() && actions->last().what == key_action::kind::send) {
        actions->last().bytes += bytes;
        return;
    }
    key_action action;
    action.bytes = bytes;
    actions->append(action);
}

} // namespace

QList<key_action> key_reader::feed(const QByteArray& keys)
{
    QList<key_action> actions;
    for (const char c : keys) {
        if (m_menu) {
            m_menu = false;
            // The menu key twice sends it, so a device can still get Ctrl-T.
            if (c == menu_key) {
                append_send(&actions, QByteArray(1, c));
                continue;
            }
            key_action action;
            action.what = key_action::kind::menu;
            action.command = c;
            actions.append(action);
            continue;
        }
        if (c == exit_key) {
            key_action action;
            action.what = key_action::kind::quit;
            actions.append(action);
            return actions; // nothing after the exit key is sent
        }
        if (c == menu_key)
            m_menu = true;
        else if (c == enter_key)
            append_send(&actions, m_eol);
        else
            append_send(&actions, QByteArray(1, c));
    }
    return actions;
}

line_editor::result line_editor::feed(const QByteArray& keys)
{
    result out;
    for (const char c : keys) {
        if (m_menu) {
            m_menu = false;
            out.menu.append(c);
            continue;
        }
        switch (c) {
        case exit_key:
            out.quit = true;
            return out;
        case menu_key:
            m_menu = true;
            break;
        case '\r':
        case '\n':
            out.screen += QStringLiteral("\n");
            out.lines.append(QString::fromUtf8(m_line));
            m_line.clear();
            break;
        case 0x7f: // Backspace on most terminals
        case 0x08:
            if (!m_line.isEmpty()) {
                // A whole UTF-8 character goes, not a byte of it.
                int cut = m_line.size() - 1;
                while (cut > 0 && (uchar(m_line[cut]) & 0xC0) == 0x80)
                    --cut;
                m_line.truncate(cut);
                out.screen += QStringLiteral("\b \b");
            }
            break;
        case 0x15: // Ctrl-U
            out.screen += QString(QStringLiteral("\b \b")).repeated(QString::fromUtf8(m_line).size());
            m_line.clear();
            break;
        default: {
            if (uchar(c) < 0x20)
                break; // other control keys mean nothing in a line
            m_line.append(c);
            if (uchar(c) < 0x80) {
                out.screen += QLatin1Char(c);
                break;
            }
            // A UTF-8 character is shown once its last byte is in.
            int start = m_line.size() - 1;
            while (start > 0 && (uchar(m_line[start]) & 0xC0) == 0x80)
                --start;
            const uchar lead = uchar(m_line[start]);
            const int need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (m_line.size() - start == need)
                out.screen += QString::fromUtf8(m_line.mid(start));
            break;
        }
        }
    }
    return out;
}

QString menu_help()
{
    return QStringLiteral("Ctrl-] exits; Ctrl-T then: b break, d DTR, r RTS, f flow control, e echo, "
                          "x text or hex, n end of line, Ctrl-T sends Ctrl-T, h this help");
}
