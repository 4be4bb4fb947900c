// SPDX-License-Identifier: MIT
#include "zr_trace.h"

#include "zr_outside_text.h"

// Warnings stay on; debug, where the trace lines go, is off by default.
Q_LOGGING_CATEGORY(zr_trace_manager, "zrserial.manager", QtWarningMsg)
Q_LOGGING_CATEGORY(zr_trace_channel, "zrserial.channel", QtWarningMsg)
Q_LOGGING_CATEGORY(zr_trace_link, "zrserial.link", QtWarningMsg)
Q_LOGGING_CATEGORY(zr_trace_line, "zrserial.line", QtWarningMsg)
Q_LOGGING_CATEGORY(zr_trace_remote, "zrserial.remote", QtWarningMsg)

namespace zr_trace {

QString text(const QByteArray& outside)
{
    return QLatin1Char('"') + zr_text::outside_text(outside) + QLatin1Char('"');
}

QString reason(const QString& outside)
{
    return zr_text::outside_text(outside.toUtf8());
}

QString text(const QString& outside)
{
    return text(outside.toUtf8());
}

} // namespace zr_trace
