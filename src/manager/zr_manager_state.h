// What the manager keeps besides its two maps: settings by name.
#ifndef ZR_MANAGER_STATE_H
#define ZR_MANAGER_STATE_H

#include "zr_serial_manager.h"

#include <QMap>

// Per-name settings, kept across open() and close() like auto-reconnect.
struct zr_port_options
{
    bool auto_reconnect = false;
    int flow = 0;
    int dtr = -1; // -1: left as the driver has it
    int rts = -1;
    qint64 send_limit = 0;
    qint64 receive_limit = 0;
};

class zr_manager_state
{
public:
    QMap<QString, zr_port_options> options;
    zr_port_events* events = nullptr;
};

#endif // ZR_MANAGER_STATE_H
