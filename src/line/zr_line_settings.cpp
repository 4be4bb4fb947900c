// SPDX-License-Identifier: MIT
#include "zr_line_settings.h"

#include <QSerialPort>

// Copies a parameter record into line settings and checks settings for values no line could take.
// The check stops at the first bad value, in the order baud rate, parity, data bits, stop bits.
// Flow control, DTR, RTS and TLS are neither copied nor checked.
zr_line_settings zr_line_settings_of(const tagSerialParam& param)
{
    zr_line_settings s;
    s.baud_rate = param.baud_rate;
    s.data_bits = param.data_bits;
    s.parity = param.parity;
    s.stop_bits = param.stop_bits;
    return s;
}

QString zr_invalid_line_settings(const zr_line_settings& s)
{
    if (s.baud_rate <= 0)
        return QStringLiteral("invalid baud rate %1").arg(s.baud_rate);
    // Listed one by one because QSerialPort's parity values have a gap: 1 lies between NoParity
    // (0) and EvenParity (2) but is no parity.
    switch (s.parity) {
    case QSerialPort::NoParity:
    case QSerialPort::EvenParity:
    case QSerialPort::OddParity:
    case QSerialPort::SpaceParity:
    case QSerialPort::MarkParity:
        break;
    default:
        return QStringLiteral("invalid parity %1").arg(s.parity);
    }
    if (s.data_bits < QSerialPort::Data5 || s.data_bits > QSerialPort::Data8)
        return QStringLiteral("invalid data bits %1").arg(s.data_bits);
    switch (s.stop_bits) {
    case QSerialPort::OneStop:
    case QSerialPort::TwoStop:
    case QSerialPort::OneAndHalfStop:
        break;
    default:
        return QStringLiteral("invalid stop bits %1").arg(s.stop_bits);
    }
    return {};
}
