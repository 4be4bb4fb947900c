// SPDX-License-Identifier: MIT
// What a host set for a port name, kept by the manager across open() and
// close() and handed to each channel opened under the name.
#ifndef ZR_PORT_OPTIONS_H
#define ZR_PORT_OPTIONS_H

#include "zr_serial_manager.h"

#include <QtGlobal>

#include <memory>

class zr_capture_tap;
struct zr_remote_options;

struct zr_port_options
{
    bool auto_reconnect = false;
    int flow = 0;
    int dtr = -1; // -1: left as the driver has it
    int rts = -1;
    qint64 send_limit = 0;
    qint64 receive_limit = 0;
    bool watch_lines = false; // port_lines_changed for this name
    // A network port's options (its TLS material, read by set_tls): used
    // from the next connection on.
    std::shared_ptr<const zr_remote_options> remote;
    zr_framing framing; // raw mode only
    // The name's capture (zr_capture_tap.h), shared by its channels; set by open().
    std::shared_ptr<zr_capture_tap> capture;
};

#endif // ZR_PORT_OPTIONS_H
