// SPDX-License-Identifier: MIT
// The inside of the guest that scripts/run-in-guest boots: which serial
// ports it has (/run/zr-guest/ports), the node each one has now, and
// unplugging and plugging its USB adapters through QEMU's monitor (QMP on
// a virtio-serial port the rig joins to it).
//
// Ports are named as run-in-guest names them: usb0, usb1, ... (FTDI
// adapters, ftdi_sio) and uart1..uart3 (16550 UARTs, /dev/ttyS1..3).
#ifndef VPORT_GUEST_RIG_H
#define VPORT_GUEST_RIG_H

#include <QByteArray>
#include <QList>
#include <QString>

namespace vport {
namespace guest {

// True inside a guest that run-in-guest booted; unavailable_reason() says
// why not.
bool inside();
QString unavailable_reason();

struct port
{
    QString name;   // usb0, uart1, ...
    bool adapter = false;
    QString serial; // an adapter's serial number as last plugged
    QString peer;   // the other end: a port's name, host=PATH or none
};
QList<port> ports();

// The port's node now (/dev/ttyUSB3, /dev/ttyS1); empty when unplugged.
QString node(const QString& port_name);
// The adapter's USB device under /sys/bus/usb/devices; empty when unplugged.
QString usb_device(const QString& port_name);

// Takes the adapter off the bus and waits until the guest's kernel has let
// go of it (its node gone).
bool unplug(const QString& port_name, QString* error = nullptr);
// Plugs it back in, with the serial number given (or the one it last had),
// and waits for its node. The node may differ from the one it had.
bool plug(const QString& port_name, const QString& serial = QString(), QString* error = nullptr);

// One QMP command's reply ({"return": ...} or {"error": ...}) as JSON text.
QByteArray qmp(const QByteArray& command_json, QString* error = nullptr);

} // namespace guest
} // namespace vport

// Skips a test function outside the guest, with the reason; run-in-guest
// itself already fails under CI when it cannot boot one.
#define GUEST_REQUIRE()                                                                  \
    do {                                                                                 \
        if (!vport::guest::inside())                                                     \
            QSKIP(("not in the guest rig (" + vport::guest::unavailable_reason()          \
                   + "): run it through scripts/run-in-guest").toLocal8Bit().constData()); \
    } while (0)

#endif // VPORT_GUEST_RIG_H
