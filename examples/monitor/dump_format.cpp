#include "dump_format.h"

namespace {

QString hex(uint value, int digits)
{
    return QStringLiteral("0x%1").arg(value, digits, 16, QLatin1Char('0'));
}

} // namespace

QString time_stamp(const QTime& time)
{
    return time.toString(QStringLiteral("HH:mm:ss.zzz"));
}

QStringList hex_dump(const QByteArray& bytes)
{
    constexpr int per_line = 16;
    QStringList lines;
    for (int offset = 0; offset < bytes.size(); offset += per_line) {
        const QByteArray chunk = bytes.mid(offset, per_line);
        QString hex_part;
        QString text_part;
        for (int i = 0; i < per_line; ++i) {
            if (i < chunk.size()) {
                const uchar c = uchar(chunk[i]);
                hex_part += QStringLiteral("%1 ").arg(c, 2, 16, QLatin1Char('0'));
                text_part += (c >= 0x20 && c < 0x7f) ? QChar(c) : QChar('.');
            } else {
                hex_part += QStringLiteral("   ");
            }
            if (i == per_line / 2 - 1)
                hex_part += QLatin1Char(' ');
        }
        lines << QStringLiteral("  %1  %2 |%3|").arg(offset, 4, 16, QLatin1Char('0')).arg(hex_part, text_part);
    }
    return lines;
}

QString frame_text(const ZrSerialFrame& frame)
{
    QStringList words;
    // Indexed: the record is packed, so no references into it.
    for (int i = 0; i < 8; ++i)
        words << hex(frame.data[i], 4);
    return QStringLiteral("user %1  data %2  sum %3")
        .arg(hex(frame.user_byte, 2), words.join(QLatin1Char(' ')), hex(frame.check_sum, 2));
}

quint8 frame_sum(const ZrSerialFrame& frame)
{
    quint8 sum = frame.user_byte;
    for (int i = 0; i < 8; ++i)
        sum = quint8(sum + (frame.data[i] >> 8) + (frame.data[i] & 0xFF));
    return sum;
}

QString state_text(int code)
{
    switch (code) {
    case SerialNoError: return QStringLiteral("SerialNoError (0): the port is open");
    case SerialNotFound: return QStringLiteral("SerialNotFound (1): the system lists no such port");
    case SerialOpenFailed: return QStringLiteral("SerialOpenFailed (2): the port could not be opened");
    case SerialClosed: return QStringLiteral("SerialClosed (3): the port was closed");
    case SerialNotExisted: return QStringLiteral("SerialNotExisted (4): no such port was open");
    }
    return QStringLiteral("unknown state (%1)").arg(code);
}

QString text_view::feed(const QByteArray& bytes)
{
    QString out;
    for (const char ch : bytes) {
        const uchar c = uchar(ch);
        if (m_cr) {
            m_cr = false;
            if (c == '\n') {
                out += QLatin1Char('\n');
                continue;
            }
            out += QStringLiteral("\\r");
        }
        if (c == '\r')
            m_cr = true;
        else if (c == '\n')
            out += QLatin1Char('\n');
        else if (c == '\t')
            out += QStringLiteral("\\t");
        else if (c == '\\')
            out += QStringLiteral("\\\\");
        else if (c >= 0x20 && c < 0x7f)
            out += QLatin1Char(char(c));
        else
            out += QStringLiteral("\\x%1").arg(c, 2, 16, QLatin1Char('0'));
    }
    return out;
}

QString text_view::flush()
{
    if (!m_cr)
        return QString();
    m_cr = false;
    return QStringLiteral("\\r");
}

QString log_stamper::feed(const QString& text, const QDateTime& now)
{
    const QString stamp = now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz "));
    QString out;
    for (const QChar c : text) {
        if (m_line_start)
            out += stamp;
        out += c;
        m_line_start = c == QLatin1Char('\n');
    }
    return out;
}

QString port_line(const zr_port_info& info)
{
    QStringList known;
    if (!info.description.isEmpty())
        known << info.description;
    if (!info.manufacturer.isEmpty())
        known << QStringLiteral("made by %1").arg(info.manufacturer);
    if (!info.serial_number.isEmpty())
        known << QStringLiteral("serial number %1").arg(info.serial_number);
    if (info.has_ids)
        known << QStringLiteral("id %1:%2")
                     .arg(info.vendor_id, 4, 16, QLatin1Char('0'))
                     .arg(info.product_id, 4, 16, QLatin1Char('0'));
    QString line = QStringLiteral("%1  %2").arg(info.name, -10).arg(info.system_location);
    if (!known.isEmpty())
        line += QStringLiteral("  ") + known.join(QStringLiteral(", "));
    return line;
}
