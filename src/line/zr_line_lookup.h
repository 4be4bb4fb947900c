// SPDX-License-Identifier: MIT
// What the manager asks of a name before it makes a channel for it, and
// when the system starts listing a port, without knowing what kind of line
// the name selects: the name is parsed once here, and the rules of each
// kind (a path or a USB id looked up, a listed name found in the list, a
// network or loop name there to be tried) stay behind this.
//
// Thread contract: the manager's thread; looking up may read the file
// system and the system's port list.
#ifndef ZR_LINE_LOOKUP_H
#define ZR_LINE_LOOKUP_H

#include "zr_line_names.h"
#include "zr_serial_manager.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>

struct zr_remote_options;
struct zr_tls_settings;

struct zr_line_lookup
{
    zr_line_name name;     // the name, parsed
    bool found = true;     // there to open now (a network or loop name always is)
    QString refusal;       // why it cannot be opened at all; empty when well formed and not refused
    bool may_appear = true; // not found: whether a port could still come to match
};

// listed tells whether the system lists a port by that name now; the
// manager keeps the list, so a plain name costs no fresh listing.
zr_line_lookup zr_look_up_line(const QString& name, const std::function<bool(const QString&)>& listed);

// Of names (each parsed by zr_look_up_line), the positions of those that
// now lead to the port the system started listing as added: names by path
// or USB id, whose port may have come back under another node. The
// system's list is read at most once, and only when a name needs it.
QList<int> zr_lines_leading_to(const QList<zr_line_name>& names, const QString& added);

// What the system's listing left out of a listed port, filled in where the
// line layer knows it (USB ids from the kernel when there is no udev
// database).
void zr_complete_port_info(zr_port_info* port);

// The options of name's line for the host's TLS files, read and checked
// now; null (with *why) when the files cannot be used, or when name is no
// well-formed name of a line that takes TLS.
std::shared_ptr<const zr_remote_options> zr_line_tls_options(const QString& name, const zr_tls_settings& settings,
                                                             QString* why);
// Empty, or a warning about the files (a private key others may read).
QString zr_line_tls_warning(const zr_tls_settings& settings);

#endif // ZR_LINE_LOOKUP_H
