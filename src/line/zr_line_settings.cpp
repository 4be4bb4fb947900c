#include "zr_line_settings.h"

#include <QSerialPort>

QString line_settings_refusal(const tagSerialParam& param)
{
    if (param.baud_rate <= 0)
        return QStringLiteral("invalid baud rate %1").arg(param.baud_rate);
    switch (param.parity) {
    case QSerialPort::NoParity:
    case QSerialPort::EvenParity:
    case QSerialPort::OddParity:
    case QSerialPort::SpaceParity:
    case QSerialPort::MarkParity:
        break;
    default:
        return QStringLiteral("invalid parity %1").arg(param.parity);
    }
    if (param.data_bits < QSerialPort::Data5 || param.data_bits > QSerialPort::Data8)
        return QStringLiteral("invalid data bits %1").arg(param.data_bits);
    switch (param.stop_bits) {
    case QSerialPort::OneStop:
    case QSerialPort::TwoStop:
        break;
    case QSerialPort::OneAndHalfStop:
        return QStringLiteral("1.5 stop bits are not supported on this system");
    default:
        return QStringLiteral("invalid stop bits %1").arg(param.stop_bits);
    }
    return {};
}
