// SPDX-License-Identifier: MIT
// What a network line takes besides the generic line settings: the TLS
// material the host's files held when set_tls() read and checked them
// (zr_tls_config.h). Made once on the host's thread and shared, never
// changed, by every connection after it, so no connection reads a file.
#ifndef ZR_REMOTE_OPTIONS_H
#define ZR_REMOTE_OPTIONS_H

#include <QSslConfiguration>
#include <QString>

struct zr_remote_options
{
    bool tls_set = false;       // false: the system's authorities, no client certificate
    QSslConfiguration tls;      // verified TLS 1.2 or later, with the host's authorities and certificate
    QString tls_peer_name;      // empty: the host name
};

#endif // ZR_REMOTE_OPTIONS_H
