// SPDX-License-Identifier: MIT
#include "zr_raw_session.h"

// Ends each refusal in a preposition, because zr_remote_line appends a space and its address; an
// empty string would mean the request is carried.
QString zr_raw_session::line_control_refusal(carried what) const
{
    switch (what) {
    case carried::settings: return QStringLiteral("line settings are not carried on a raw connection to");
    case carried::control: return QStringLiteral("line control is not available on");
    case carried::modem_lines: return QStringLiteral("modem lines: not available on a raw connection to");
    }
    return QString();
}
