// SPDX-License-Identifier: MIT
#include "zr_port_fixture.h"

#include <QList>
#include <QObject>
#include <QStringList>
#include <QTest>

namespace zr_test {

// Opens a port and turns what the manager then reports into a yes or no with a readable reason.
// Both signals are connected before open(), so a code sent from inside that call counts too, and
// the wait then runs the event loop until one arrives. The first code decides; later ones only
// show up in the text. On failure the port is left as it is, since nothing here closes it.
bool open_port(zr_serial_manager* manager, tagSerialParam param, QString* why,
               const zr_serial_manager::data_callback* callback, int timeout_ms)
{
    const QString name = param.com_name;
    QList<int> codes;
    QStringList errors;
    // Declared after name, codes and errors, which the lambdas hold by reference, so it is
    // destroyed first and no slot can outlive them.
    QObject context; // ends both connections on return
    // Connected after the test's own recorders, so they have seen a code
    // by the time this does.
    QObject::connect(manager, &zr_serial_manager::signal_state_changed, &context,
                     [&](const QString& sn, SerialErrorType code) {
                         if (sn == name)
                             codes << int(code);
                     },
                     Qt::DirectConnection);
    if (zr_port_events* events = manager->events()) {
        QObject::connect(events, &zr_port_events::port_error, &context,
                         [&](const QString& sn, const QString& reason) {
                             if (sn == name)
                                 errors << reason;
                         },
                         Qt::DirectConnection);
    }
    const int result = callback ? manager->open(param, *callback) : manager->open(param);
    const auto tell = [&](const QString& text) {
        if (why)
            *why = QStringLiteral("%1: %2").arg(name, text);
        return false;
    };
    if (result != 0)
        return tell(QStringLiteral("open() answered %1").arg(result));
    if (!QTest::qWaitFor([&] { return !codes.isEmpty(); }, timeout_ms))
        return tell(QStringLiteral("no state code within %1 ms").arg(timeout_ms));
    if (codes.first() != SerialNoError) {
        QStringList shown;
        for (int code : codes)
            shown << QString::number(code);
        return tell(QStringLiteral("state %1, errors: %2").arg(shown.join(QLatin1Char(' ')), errors.join(QStringLiteral("; "))));
    }
    return true;
}

// Each false return of open_port() sets a text that begins with the port's name, so an empty
// answer can only mean success.
QString open_failure(zr_serial_manager* manager, tagSerialParam param,
                     const zr_serial_manager::data_callback* callback, int timeout_ms)
{
    QString why;
    return open_port(manager, param, &why, callback, timeout_ms) ? QString() : why;
}

} // namespace zr_test
