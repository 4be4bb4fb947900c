// SPDX-License-Identifier: MIT
// Which node of this system a local name stands for: a listed port by its
// name, a terminal by its path (links followed), or a USB adapter by its
// ids (usb:VID:PID[:SERIAL]). The listing is an input, so a caller that
// keeps one (the port watch) resolves without asking the system again.
//
// Thread contract: pure functions but for zr_listed_ports() and the
// file-system look-ups of a path; any thread.
#ifndef ZR_LOCAL_NAMES_H
#define ZR_LOCAL_NAMES_H

#include "zr_line_names.h"

#include <QList>
#include <QString>
#include <QStringList>

struct zr_listed_port
{
    QString name;            // "ttyUSB0"
    QString system_location; // "/dev/ttyUSB0"
    bool has_ids = false;
    quint16 vendor_id = 0;
    quint16 product_id = 0;
    QString serial_number;
};

// The ports the system lists now.
QList<zr_listed_port> zr_listed_ports();

struct zr_local_node
{
    bool found = false;
    QString node;          // what QSerialPort opens: the listed name, or an absolute path
    QString refusal;       // found == false: why, empty when the name simply matches nothing
    bool may_appear = true; // found == false: whether a port could still come to match
};

// Whether name's kind needs resolving to a node (path or usb).
bool zr_needs_resolving(const zr_line_name& name);

// listing is used for plain and usb names; a path is looked up in the file
// system. A usb name that matches several ports is refused, naming them.
zr_local_node zr_resolve_local_name(const zr_line_name& name, const QList<zr_listed_port>& listing);

// Whether the character device dev (st_rdev) belongs to a terminal driver
// that serves serial lines or pseudo-terminal slaves (/proc/tty/drivers).
bool zr_is_terminal_device(quint64 dev);

#endif // ZR_LOCAL_NAMES_H
