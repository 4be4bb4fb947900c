// SPDX-License-Identifier: MIT
// Helpers for the tests that check where data and state codes go after the
// host reenters, closes or reopens a port.
#ifndef ZR_HOST_SINKS_H
#define ZR_HOST_SINKS_H

#include "reliability_support.h"
#include "zr_host_recorders.h"
#include "zr_serial_manager.h"
#include "zr_test_support.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTest>

namespace zr_reliability {

using zr_test::data_log;
using zr_test::line_of;
using zr_test::lines_of;

// State codes as "0 3", for failure messages.
inline QString codes_text(const QList<int>& codes)
{
    QStringList shown;
    for (int code : codes)
        shown << QString::number(code);
    return shown.join(QLatin1Char(' '));
}

// Reads from the device while the event loop runs, for sends that the
// manager's thread still has to work on. What arrived, possibly short.
inline QByteArray read_while_looping(vport::device& device, qsizetype n, int timeout_ms)
{
    QByteArray got;
    wait_until([&] {
        got += device.read(0);
        return got.size() >= n;
    }, timeout_ms);
    return got;
}

} // namespace zr_reliability

#endif // ZR_HOST_SINKS_H
