#include "port_list.h"

#include <QSerialPortInfo>

QStringList port_list_lines()
{
    QStringList lines;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        QStringList known;
        if (!info.description().isEmpty())
            known << info.description();
        if (!info.manufacturer().isEmpty())
            known << QStringLiteral("made by %1").arg(info.manufacturer());
        if (!info.serialNumber().isEmpty())
            known << QStringLiteral("serial number %1").arg(info.serialNumber());
        if (info.hasVendorIdentifier() && info.hasProductIdentifier())
            known << QStringLiteral("id %1:%2")
                         .arg(info.vendorIdentifier(), 4, 16, QLatin1Char('0'))
                         .arg(info.productIdentifier(), 4, 16, QLatin1Char('0'));
        QString line = QStringLiteral("%1  %2").arg(info.portName(), -10).arg(info.systemLocation());
        if (!known.isEmpty())
            line += QStringLiteral("  ") + known.join(QStringLiteral(", "));
        lines << line;
    }
    return lines;
}

QStringList port_names()
{
    QStringList names;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        names << info.portName();
    return names;
}
