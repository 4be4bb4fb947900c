// SPDX-License-Identifier: MIT
#include "zr_line.h"

// Supplies the defaults for lines that cannot watch modem lines and have no settings rules of
// their own.
zr_line::zr_line(QObject* parent)
    : QObject(parent)
{
}

zr_line::~zr_line() = default;

QString zr_line::watch_lines(bool on)
{
    if (!on)
        return {};
    return QStringLiteral("modem lines: not available on ") + address();
}

QString zr_line::settings_refusal(const zr_line_settings&) const
{
    return {};
}
