// SPDX-License-Identifier: MIT
// The host API's codes by name, for qDebug() and hosts' logs.
#include "zr_serial_manager.h"

#include <QDebug>
#include <QDebugStateSaver>

namespace {

// Turns the host API's codes into text. For each enum a switch gives the enumerator's name, or
// null for a value it does not list; named() makes a QString of either, and print() writes that to
// the debug stream. zr_state_name() offers the state names without a stream. The switches have no
// default, so a compiler that warns about unhandled enumerators can point to a newly added one.
const char* state_name(SerialErrorType code)
{
    switch (code) {
    case SerialNoError: return "SerialNoError";
    case SerialNotFound: return "SerialNotFound";
    case SerialOpenFailed: return "SerialOpenFailed";
    case SerialClosed: return "SerialClosed";
    case SerialNotExisted: return "SerialNotExisted";
    }
    return nullptr;
}

const char* status_name(zr_reply_status status)
{
    switch (status) {
    case zr_reply_ok: return "zr_reply_ok";
    case zr_reply_timeout: return "zr_reply_timeout";
    case zr_reply_closed: return "zr_reply_closed";
    case zr_reply_lost: return "zr_reply_lost";
    case zr_reply_refused: return "zr_reply_refused";
    }
    return nullptr;
}

const char* kind_name(zr_framing_kind kind)
{
    switch (kind) {
    case zr_framing_kind::none: return "zr_framing_kind::none";
    case zr_framing_kind::lines: return "zr_framing_kind::lines";
    case zr_framing_kind::slip: return "zr_framing_kind::slip";
    case zr_framing_kind::cobs: return "zr_framing_kind::cobs";
    case zr_framing_kind::length_prefixed: return "zr_framing_kind::length_prefixed";
    case zr_framing_kind::idle_gap: return "zr_framing_kind::idle_gap";
    }
    return nullptr;
}

// A value no enumerator has (a host may cast any int) prints as Type(N).
QString named(const char* name, const char* type, int value)
{
    // A null name marks the unknown value: state 99 gives SerialErrorType(99).
    return name ? QString::fromLatin1(name) : QStringLiteral("%1(%2)").arg(QLatin1String(type)).arg(value);
}

QDebug print(QDebug debug, const QString& text)
{
    // Puts the caller's stream settings back on return, so noquote() does not reach what is
    // streamed after the code. Without noquote() QDebug would print the QString in quotes.
    const QDebugStateSaver saver(debug);
    debug.noquote() << text;
    return debug;
}

} // namespace

QString zr_state_name(SerialErrorType code)
{
    return named(state_name(code), "SerialErrorType", int(code));
}

QDebug operator<<(QDebug debug, SerialErrorType code)
{
    return print(debug, zr_state_name(code));
}

QDebug operator<<(QDebug debug, zr_reply_status status)
{
    return print(debug, named(status_name(status), "zr_reply_status", int(status)));
}

QDebug operator<<(QDebug debug, zr_framing_kind kind)
{
    return print(debug, named(kind_name(kind), "zr_framing_kind", int(kind)));
}
