// SPDX-License-Identifier: MIT
// Command line of zrserial-monitor. Parsed without QCoreApplication, since
// the demo has to enter its sandbox before any Qt object or thread exists.
#ifndef MONITOR_OPTIONS_H
#define MONITOR_OPTIONS_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "zr_serial_manager.h"

enum monitor_exit : int
{
    exit_ok = 0,
    exit_failure = 1,      // anything else, e.g. the demo cannot make its port
    exit_usage = 2,        // bad options
    exit_unknown_port = 3, // the system lists no port of that name
    exit_open_failed = 4,  // listed, but it could not be opened
    exit_port_lost = 5,    // the device went away and --reconnect was not given
};

struct monitor_options
{
    enum class action { run, list, help, version };

    action what = action::run;
    QString port;            // as the library takes it: ttyUSB0, a path, usb:VID:PID, or a URL such as tcp://host:port
    bool demo = false;
    bool frame_mode = false; // raw unless --frame (the demo defaults to frames)
    int baud_rate = 9600;
    int parity = 0;          // QSerialPort::Parity
    int data_bits = 8;       // QSerialPort::DataBits
    int stop_bits = 1;       // QSerialPort::StopBits (1.5 is 3)
    bool reconnect = false;
    int duration_ms = 0;     // 0: until Ctrl-C, Ctrl-] or the end of input

    QByteArray eol = "\n";   // what Enter (or the end of a line with --escapes) sends
    bool echo = false;       // show what is sent as it is sent
    bool text = false;       // raw mode: received bytes as text rather than hex dumps
    bool timestamps = true;  // text: a time before every line received
    bool escapes = false;    // piped input: lines with escapes rather than bytes as they are
    QString log_path;        // a copy of what is shown, each line time-stamped
    QString capture_path;    // the port's traffic as a pcap file (zr_serial_manager::start_capture)
    QString send_file;       // sent once the port is open, paced for the line
    int flow = -1;           // a QSerialPort::FlowControl value; -1: the library's default
    int dtr = -1;            // 0 or 1; -1: left alone
    int rts = -1;
    int break_ms = 0;        // a break sent once the port is open; 0: none
    bool lines = false;      // show every change of the modem lines the device drives

    // TLS ports (rfc2217s://, tcps://) only; empty: the library's defaults.
    QString ca_file;         // authorities to trust instead of the system's
    QString cert_file;       // client certificate, with key_file
    QString key_file;
    QString peer_name;       // the name the server's certificate carries, if not the host
    bool tls_given() const
    {
        return !ca_file.isEmpty() || !cert_file.isEmpty() || !key_file.isEmpty() || !peer_name.isEmpty();
    }

    zr_framing framing;      // --lines, --slip, --cobs, --idle-gap: one message a line
    bool request = false;    // each line sent is a request; its reply or timeout is shown
    int request_timeout_ms = 2000;
    int pulse_ms = 100;      // how long the menu's DTR and RTS pulses last
};

struct parsed_options
{
    monitor_options options;
    QString error; // empty when the command line is good
};

// args excludes the program name.
parsed_options parse_options(const QStringList& args);
QString usage_text();
// "zrserial-monitor 1.0.0".
QString version_text();

// Whether the library opens name as a terminal of this machine (a listed
// name, a path, usb:), for which lock files and device rights matter.
bool is_local_name(const QString& name);

// The name the demo's virtual port gets unless one is given.
QString demo_port_name();

// "none", "hardware", "software" for a flow value, "cr", "lf", "crlf",
// "none" for an end of line.
QString flow_name(int flow);
QString eol_name(const QByteArray& eol);
// "lines (delimiter \r\n)", "slip", "cobs", "idle gap of 500 us", "idle gap of 3.5 characters".
QString framing_name(const zr_framing& framing);

// How long one character takes on the line: start, data, parity and stop
// bits, in tenths of a bit (1.5 stop bits is 15).
int char_tenth_bits(const monitor_options& options);
// How many bytes of a file to hand over per tick of tick_ms, so that the
// line is kept busy but not flooded; at least 1.
int bytes_per_tick(const monitor_options& options, int tick_ms);

#endif // MONITOR_OPTIONS_H
