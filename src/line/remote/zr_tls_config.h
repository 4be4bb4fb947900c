// SPDX-License-Identifier: MIT
// The TLS material of a port: the host's files (zr_tls_settings) read into
// what a QSslSocket takes, with the safe defaults every TLS port has: TLS
// 1.2 or later and the server's certificate verified against the
// authorities and the peer name. Nothing here turns verification off.
//
// Thread contract: any thread; the files are read only by
// zr_tls_configuration and zr_remote_options_of, which the library calls on
// the host's thread (set_tls), never on a channel's.
#ifndef ZR_TLS_CONFIG_H
#define ZR_TLS_CONFIG_H

#include "zr_remote_options.h"
#include "zr_serial_manager.h"

#include <memory>

#include <QSslConfiguration>
#include <QString>

// The configuration for a connection to host; false with *why set (naming
// the file) when a file is missing, unreadable, holds no PEM certificate or
// key, or only one of certificate and key is given.
bool zr_tls_configuration(const zr_tls_settings& settings, QSslConfiguration* out, QString* why);

// The host's TLS files read and checked once, for every later connection
// of the port; null with *why as zr_tls_configuration.
std::shared_ptr<const zr_remote_options> zr_remote_options_of(const zr_tls_settings& settings, QString* why);

// The name the server's certificate must carry.
QString zr_tls_peer_name(const zr_tls_settings& settings, const QString& host);

// Empty, or a warning when the private key file may be read by others than
// its owner.
QString zr_tls_key_exposure(const zr_tls_settings& settings);

#endif // ZR_TLS_CONFIG_H
