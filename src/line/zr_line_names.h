// SPDX-License-Identifier: MIT
// The names a port can be opened by, and the kind of line each selects:
//   loop://NAME          a loopback line (NAME: 1 to 64 letters, digits, . _ -)
//   rfc2217://HOST:PORT  a serial server speaking RFC 2217
//   tcp://HOST:PORT      a raw serial server (socket:// is the same)
//   rfc2217s://, tcps:// the same two over TLS
//   /ABSOLUTE/PATH       a terminal of this system by its path, links followed
//   usb:VID:PID[:SERIAL] a listed port by its USB ids (hex) and serial number
//   anything else        a port of this system, by its listed name
// One table in zr_line_names.cpp holds the schemes; a new kind of line is
// a row there and a line class behind zr_make_line.
//
// Thread contract: pure functions, any thread.
#ifndef ZR_LINE_NAMES_H
#define ZR_LINE_NAMES_H

#include <QString>

enum class zr_line_kind { local, loop, rfc2217, tcp, path, usb };

struct zr_line_name
{
    QString text;                         // the name as given
    zr_line_kind kind = zr_line_kind::local;
    QString host;                         // network kinds
    quint16 port = 0;
    QString loop_name;                    // loop
    quint16 usb_vendor = 0;               // usb
    quint16 usb_product = 0;
    QString usb_serial;                   // usb: empty matches any
    QString refusal;                      // why it cannot be opened; empty when well formed
    bool tls = false;                     // network kinds: over TLS

    bool valid() const { return refusal.isEmpty(); }
    // Whether the system's port list says if the port exists; the other
    // kinds are opened without it.
    bool listed() const { return kind == zr_line_kind::local; }
    // A port of this system, whatever the name says of it.
    bool local() const { return kind == zr_line_kind::local || kind == zr_line_kind::path || kind == zr_line_kind::usb; }
    bool network() const { return kind == zr_line_kind::rfc2217 || kind == zr_line_kind::tcp; }
};

zr_line_name zr_parse_line_name(const QString& name);

// The network names alone: accepts exactly rfc2217://HOST:PORT,
// tcp://HOST:PORT and socket://HOST:PORT (an alias of tcp), and
// rfc2217s:// and tcps:// (the same over TLS), HOST a name,
// an IPv4 address or a bracketed IPv6 address, PORT 1-65535. On failure
// returns false with *why set and the other outputs untouched. Any output
// may be null.
bool parse_remote_name(const QString& name, zr_line_kind* k, QString* host, quint16* port, QString* why);

// Whether a name has a scheme, valid or not.
bool looks_remote(const QString& name);

#endif // ZR_LINE_NAMES_H
