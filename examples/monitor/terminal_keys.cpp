// SPDX-License-Identifier: MIT
#include "terminal_keys.h"

namespace {

constexpr char enter_key = '\r';

// Joins bytes to the last action only if that is a send. A menu action in between starts a new
// send, which keeps typed bytes and commands in their order.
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

QList<key_action> key_reader::feed(const QByteArray& keys, int* used)
{
    QList<key_action> actions;
    // All keys count as taken unless a menu command stops the loop early. The exit key leaves this
    // value alone, so the keys after it are dropped, not handed back.
    if (used)
        *used = int(keys.size());
    for (int i = 0; i < keys.size(); ++i) {
        const char c = keys[i];
        // m_menu outlives the call, so the menu key and its command may come from two reads. It is
        // tested before the exit key: Ctrl-] right after Ctrl-T is a menu command and does not
        // quit.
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
            // Stopping here lets the caller act on the command before the later keys are given a
            // meaning. For Ctrl-T, u, a, *used is 2 and the a is left over.
            if (used) {
                *used = i + 1;
                return actions;
            }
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

void edited_line::add(char c, QString* screen)
{
    m_line.append(c);
    if (uchar(c) < 0x80) {
        *screen += QLatin1Char(c);
        return;
    }
    // Walks back over continuation bytes (10xxxxxx) to the lead byte, whose value tells the length
    // of the character. For é, C3 alone is 1 byte of 2 and shows nothing; when A9 arrives the
    // count is 2 and the character is shown.
    int start = int(m_line.size()) - 1;
    while (start > 0 && (uchar(m_line[start]) & 0xC0) == 0x80)
        --start;
    const uchar lead = uchar(m_line[start]);
    const int need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (int(m_line.size()) - start == need)
        *screen += QString::fromUtf8(m_line.mid(start));
}

void edited_line::rub_out(QString* screen)
{
    if (m_line.isEmpty())
        return;
    // Cuts at the lead byte, so what stays in the line is never half a character: removing é from
    // "né" takes two bytes but one erasure on the screen.
    int cut = int(m_line.size()) - 1;
    while (cut > 0 && (uchar(m_line[cut]) & 0xC0) == 0x80)
        --cut;
    m_line.truncate(cut);
    *screen += QStringLiteral("\b \b");
}

// The erasures are counted on the decoded text, not on its bytes, and before the line is emptied:
// "né" is 3 bytes but needs 2.
void edited_line::clear(QString* screen)
{
    *screen += QString(QStringLiteral("\b \b")).repeated(QString::fromUtf8(m_line).size());
    m_line.clear();
}

void edited_line::edit(char c, QString* screen)
{
    switch (c) {
    case 0x7f: // Backspace on most terminals
    case 0x08:
        rub_out(screen);
        return;
    case 0x15: // Ctrl-U
        clear(screen);
        return;
    }
    // The cast matters where char is signed: bytes from 0x80 up would compare as negative and be
    // dropped, losing every non-ASCII character.
    if (uchar(c) >= 0x20) // other control keys mean nothing in a line
        add(c, screen);
}

// Decoding waits until the line is complete, so a character whose bytes came in separate reads is
// converted whole.
QString edited_line::take()
{
    const QString line = QString::fromUtf8(m_line);
    m_line.clear();
    return line;
}

line_editor::result line_editor::feed(const QByteArray& keys)
{
    result out;
    for (const char c : keys) {
        // Comes before the switch, so whatever follows the menu key is a command, be it Enter, the
        // exit key or a second menu key, and the line being typed stays as it is.
        if (m_menu) {
            m_menu = false;
            out.menu.append(c);
            continue;
        }
        switch (c) {
        case exit_key:
            // Lines and commands gathered before the exit key are still in the result, next to
            // quit.
            out.quit = true;
            return out;
        case menu_key:
            m_menu = true;
            break;
        case '\r':
        case '\n':
            out.screen += QStringLiteral("\n");
            out.lines.append(m_line.take());
            break;
        default:
            m_line.edit(c, &out.screen);
            break;
        }
    }
    return out;
}

answer_prompt::result answer_prompt::feed(const QByteArray& keys)
{
    result out;
    while (out.used < keys.size()) {
        // Counted before the key is looked at, so the key that ends the answer is included: for
        // "ab", Enter, "xy", used is 3 and "xy" remains for the caller.
        const char c = keys[out.used++];
        switch (c) {
        case exit_key:
            out.what = outcome::quit;
            return out;
        case 0x03: // Ctrl-C
        case 0x1b: // Escape
            m_line.clear(&out.screen);
            out.what = outcome::cancelled;
            return out;
        case '\r':
        case '\n':
            out.screen += QStringLiteral("\n");
            out.answer = m_line.take();
            out.what = out.answer.isEmpty() ? outcome::cancelled : outcome::answered;
            return out;
        // The menu key has no meaning here; it lands in edit(), which ignores it as a control key.
        default:
            m_line.edit(c, &out.screen);
            break;
        }
    }
    return out;
}

QString menu_help()
{
    return QStringLiteral("Ctrl-] exits; Ctrl-T then: b break, d DTR, r RTS, D/R pulse DTR/RTS, f flow control, "
                          "+/- baud, p parity, i data bits, o stop bits, w hex bytes, e echo, "
                          "x text or hex, n end of line, u send a file, s statistics, l modem lines, Ctrl-T sends Ctrl-T, "
                          "h this help");
}
