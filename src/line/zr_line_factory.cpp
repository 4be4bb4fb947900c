// SPDX-License-Identifier: MIT
#include "zr_line_factory.h"

#include "zr_local_line.h"
#include "zr_loop_line.h"
#include "zr_remote_line.h"

// Builds the line object that a parsed name calls for, without opening it; both network kinds
// share one class, told apart by its kind and security arguments.
zr_line* zr_make_line(const zr_line_name& name, QObject* parent)
{
    // A refused name still carries a kind, tcp for an unknown scheme for instance, so the kind
    // alone must not decide.
    if (!name.valid())
        return nullptr;
    switch (name.kind) {
    case zr_line_kind::local:
    case zr_line_kind::path:
    case zr_line_kind::usb:
        return new zr_local_line(name, parent);
    case zr_line_kind::loop:
        return new zr_loop_line(name.text, parent);
    case zr_line_kind::rfc2217:
    case zr_line_kind::tcp: {
        const auto k = name.kind == zr_line_kind::rfc2217 ? zr_remote_line::kind::rfc2217 : zr_remote_line::kind::tcp;
        const auto sec = name.tls ? zr_remote_line::security::tls : zr_remote_line::security::plain;
        return new zr_remote_line(k, sec, name.host, name.port, parent);
    }
    }
    return nullptr;
}
