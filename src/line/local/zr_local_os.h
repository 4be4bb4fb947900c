// SPDX-License-Identifier: MIT
// What only the system can tell about a local port: the words of a failed
// call, whether the terminal has hung up, what a path leads to. One
// implementation per system (zr_local_os_unix.cpp here).
#ifndef ZR_LOCAL_OS_H
#define ZR_LOCAL_OS_H

#include <QString>

class QSerialPort;

namespace zr_local_os {

// Clears the system's error number before a call whose failure it explains.
void clear_error();

// Why a call on port failed: Qt's words, or the system's when Qt says only
// "Unknown error" (a pseudo-terminal has no modem lines: "Inappropriate
// ioctl for device"). Call right after the failure.
QString refusal_reason(const QSerialPort& port);

// Why port's open failed: Qt's words, and the system's when it ran out of
// descriptors (Qt then may speak of a lock file's "Permission error").
// Call right after the failure, with the error cleared before the open.
QString open_refusal_reason(const QSerialPort& port);

// Why an open port stopped working, for a loss report.
QString loss_reason(const QSerialPort& port);

// What a path leads to, links followed.
struct path_target
{
    bool exists = false; // false: a link to nothing, or nothing there yet
    QString real_path;
    bool char_device = false;
    quint64 device = 0; // a character device's number
    QString kind;       // what it is otherwise: "a directory", "a pipe", ...
};
path_target look_up_path(const QString& path);

// The major and minor numbers of a device number.
unsigned device_major(quint64 dev);
unsigned device_minor(quint64 dev);

// Whether the open terminal behind port has hung up.
bool hung_up(const QSerialPort& port);

// A terminal's last close waits until its output has left (up to its
// closing wait, 30 s by default, on a line that flow control holds back).
// The channel's thread serves other ports too, so a port with output still
// queued in the driver is held open by a copy of its descriptor, which a
// thread of its own closes once the port's own close has returned.
// Returns the copy, or -1 when nothing waits to be sent.
int hold_if_draining(const QSerialPort& port);
// Closes a copy from hold_if_draining in the background; nothing for -1.
void close_held(int fd);

} // namespace zr_local_os

#endif // ZR_LOCAL_OS_H
