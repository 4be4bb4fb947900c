// SPDX-License-Identifier: MIT
// guest-plug: in a guest booted by scripts/run-in-guest, takes a USB adapter
// off the bus or plugs it back in, and lists the ports.
//   guest-plug unplug usb0
//   guest-plug plug usb0 [SERIAL]
//   guest-plug list
//   guest-plug qmp '{"execute":"query-status"}'
#include "guest_rig.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout), err(stderr);
    const QStringList args = app.arguments().mid(1);
    if (!vport::guest::inside()) {
        err << "guest-plug: " << vport::guest::unavailable_reason() << "\n";
        return 2;
    }
    QString error;
    const QString verb = args.value(0);
    if (verb == QLatin1String("list") && args.size() == 1) {
        for (const vport::guest::port& p : vport::guest::ports())
            out << p.name << ' ' << (p.adapter ? "adapter" : "uart") << ' '
                << (vport::guest::node(p.name).isEmpty() ? QStringLiteral("-") : vport::guest::node(p.name))
                << " serial=" << (p.serial.isEmpty() ? QStringLiteral("-") : p.serial) << " peer=" << p.peer << "\n";
        return 0;
    }
    if (verb == QLatin1String("unplug") && args.size() == 2) {
        if (vport::guest::unplug(args[1], &error))
            return 0;
    } else if (verb == QLatin1String("plug") && (args.size() == 2 || args.size() == 3)) {
        if (vport::guest::plug(args[1], args.value(2), &error)) {
            out << vport::guest::node(args[1]) << "\n";
            return 0;
        }
    } else if (verb == QLatin1String("qmp") && args.size() == 2) {
        const QByteArray reply = vport::guest::qmp(args[1].toUtf8(), &error);
        if (!reply.isEmpty()) {
            out << reply << "\n";
            return 0;
        }
    } else {
        err << "usage: guest-plug unplug ADAPTER | plug ADAPTER [SERIAL] | list | qmp JSON\n";
        return 2;
    }
    err << "guest-plug: " << error << "\n";
    return 1;
}
