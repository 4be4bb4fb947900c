// SPDX-License-Identifier: MIT
// Trace: what each layer did and why, for a user chasing a fault. One
// logging category per layer, all off unless turned on, e.g.
//   QT_LOGGING_RULES="zrserial.*.debug=true"
// or one layer alone ("zrserial.channel.debug=true").
//
//   zrserial.manager   open, close and refusals as the host asked them
//   zrserial.channel   a port's opens, losses and reconnect attempts
//   zrserial.link      what a port hands to the host's thread
//   zrserial.line      the lines: local terminals and loopbacks
//   zrserial.remote    the network line: connections, sessions, servers
//
// Names, reasons and anything else that came from outside go through
// zr_trace::text(), so a trace line, like a reason, cannot move a cursor
// or start an escape sequence on the terminal it is read on.
//
// Safe from any thread (QLoggingCategory is).
#ifndef ZR_TRACE_H
#define ZR_TRACE_H

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(zr_trace_manager)
Q_DECLARE_LOGGING_CATEGORY(zr_trace_channel)
Q_DECLARE_LOGGING_CATEGORY(zr_trace_link)
Q_DECLARE_LOGGING_CATEGORY(zr_trace_line)
Q_DECLARE_LOGGING_CATEGORY(zr_trace_remote)

// One trace line: ZR_TRACE(zr_trace_channel) << "lost" << zr_trace::text(reason);
// Costs a flag test when the category is off.
#define ZR_TRACE(category) qCDebug(category).noquote()

namespace zr_trace {

// Outside text as it may be shown, in double quotes (a name, a path).
QString text(const QString& outside);
QString text(const QByteArray& outside);
// A reason as it may be shown, without quotes: reasons quote their own parts.
QString reason(const QString& outside);

} // namespace zr_trace

#endif // ZR_TRACE_H
