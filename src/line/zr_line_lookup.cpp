// SPDX-License-Identifier: MIT
#include "zr_line_lookup.h"

#include "zr_local_names.h"
#include "zr_tls_config.h"
#include "zr_usb_sysfs.h"

#include <algorithm>

// Answers questions about port names by parsing them and handing each kind to the code that knows
// it: the local name resolver, the USB facts or the TLS options. A lookup tests for a malformed
// name first, then for one that needs resolving, then for a listed one; whatever is left keeps the
// defaults of zr_line_lookup and counts as found.
zr_line_lookup zr_look_up_line(const QString& text, const std::function<bool(const QString&)>& listed)
{
    zr_line_lookup out;
    out.name = zr_parse_line_name(text);
    if (!out.name.valid()) {
        out.found = false;
        out.refusal = out.name.refusal;
        out.may_appear = false;
        return out;
    }
    if (zr_needs_resolving(out.name)) {
        // A USB id is matched against the list; a path in the file system.
        const zr_local_node node = zr_resolve_local_name(
            out.name, out.name.kind == zr_line_kind::usb ? zr_listed_ports() : QList<zr_listed_port>());
        out.found = node.found;
        out.refusal = node.refusal;
        out.may_appear = node.may_appear;
        return out;
    }
    // may_appear keeps its default of true here, so an unlisted name still counts as one that may
    // turn up later.
    if (out.name.listed())
        out.found = listed(text);
    return out;
}

QList<int> zr_lines_leading_to(const QList<zr_line_name>& names, const QString& added)
{
    QList<int> out;
    QList<zr_listed_port> listing;
    bool read = false;
    for (int i = 0; i < names.size(); ++i) {
        const zr_line_name& name = names[i];
        if (!name.valid() || !zr_needs_resolving(name))
            continue;
        // Deferred to the first name that needs it and then reused, so all names are judged
        // against the same snapshot.
        if (!read) {
            listing = zr_listed_ports();
            read = true;
        }
        const auto port = std::find_if(listing.cbegin(), listing.cend(),
                                       [&](const zr_listed_port& p) { return p.name == added; });
        if (port == listing.cend())
            return out; // gone again already
        const zr_local_node node = zr_resolve_local_name(name, listing);
        // The node is compared with both spellings of the port, for example /dev/ttyUSB0 as
        // location and ttyUSB0 as name.
        if (node.found && (node.node == port->system_location || node.node == port->name))
            out << i;
    }
    return out;
}

void zr_complete_port_info(zr_port_info* port)
{
    if (port->has_ids)
        return;
    const zr_usb_facts usb = zr_usb_facts_of(port->name);
    if (!usb.found)
        return;
    port->has_ids = true;
    port->vendor_id = usb.vendor_id;
    port->product_id = usb.product_id;
    port->serial_number = usb.serial_number;
    // The ids and serial number are replaced together, but a text the listing already gave is
    // kept.
    if (port->description.isEmpty())
        port->description = usb.product;
    if (port->manufacturer.isEmpty())
        port->manufacturer = usb.manufacturer;
}

std::shared_ptr<const zr_remote_options> zr_line_tls_options(const QString& name, const zr_tls_settings& settings,
                                                             QString* why)
{
    const zr_line_name parsed = zr_parse_line_name(name);
    if (!parsed.valid() || !parsed.tls) {
        if (why)
            *why = parsed.valid() ? QStringLiteral("not a TLS port: ") + name : parsed.refusal;
        return nullptr;
    }
    return zr_remote_options_of(settings, why);
}

QString zr_line_tls_warning(const zr_tls_settings& settings)
{
    return zr_tls_key_exposure(settings);
}
