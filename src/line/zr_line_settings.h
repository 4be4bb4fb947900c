// SPDX-License-Identifier: MIT
// The line settings a channel opens its line with, as QSerialPort's
// enumeration values, and the check every line kind shares: values no line
// could take. Each line adds its own rules (zr_line::settings_refusal).
#ifndef ZR_LINE_SETTINGS_H
#define ZR_LINE_SETTINGS_H

#include "zr_serial_manager.h"

#include <memory>

struct zr_remote_options; // the network line's own (zr_remote_options.h), opaque to the rest

struct zr_line_settings
{
    qint32 baud_rate = 9600;
    int data_bits = 8;
    int parity = 0;       // QSerialPort::Parity
    int stop_bits = 1;    // QSerialPort::StopBits; 3 is 1.5
    int flow_control = 0; // 0 none, 1 hardware, 2 software
    int dtr = -1;         // -1 leave, 0 off, 1 on
    int rts = -1;
    // A network line's options, read by it alone; null: its defaults.
    std::shared_ptr<const zr_remote_options> remote;
};

// The parameter record's settings, modem lines left alone.
zr_line_settings zr_line_settings_of(const tagSerialParam& param);

// Empty when every value is one a serial line can have; otherwise the
// reason, naming the setting. Custom baud rates are allowed.
QString zr_invalid_line_settings(const zr_line_settings& s);

#endif // ZR_LINE_SETTINGS_H
