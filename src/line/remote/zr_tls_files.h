// SPDX-License-Identifier: MIT
// Reads a file the host named for TLS (an authority bundle, a certificate,
// a private key) without trusting what it is: opened without blocking (a
// FIFO or a device never hangs the caller), taken only when it is a
// regular file, and only up to max_tls_file_bytes (a bundle of every
// authority a system trusts is well under 1 MiB).
//
// Thread contract: any thread; it touches the file system, so the library
// calls it on the host's thread (set_tls), never on a channel's.
#ifndef ZR_TLS_FILES_H
#define ZR_TLS_FILES_H

#include <QByteArray>
#include <QString>

constexpr qint64 max_tls_file_bytes = 4 * 1024 * 1024;

// The whole file; false with *why (naming neither file nor purpose: the
// caller does) when it cannot be opened, is not a regular file, or is
// larger than max_tls_file_bytes.
bool zr_read_tls_file(const QString& path, QByteArray* out, QString* why);

#endif // ZR_TLS_FILES_H
