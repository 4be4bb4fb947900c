// Command line of zrserial-monitor. Parsed without QCoreApplication, since
// the demo has to enter its sandbox before any Qt object or thread exists.
#ifndef MONITOR_OPTIONS_H
#define MONITOR_OPTIONS_H

#include <QString>
#include <QStringList>

enum monitor_exit : int
{
    exit_ok = 0,
    exit_failure = 1,      // anything else, e.g. the demo cannot make its port
    exit_usage = 2,        // bad options
    exit_unknown_port = 3, // the system lists no port of that name
    exit_open_failed = 4,  // listed, but it could not be opened
};

struct monitor_options
{
    enum class action { run, list, help };

    action what = action::run;
    QString port;            // as QSerialPortInfo names it, e.g. ttyUSB0
    bool demo = false;
    bool frame_mode = false; // raw unless --frame (the demo defaults to frames)
    int baud_rate = 9600;
    int parity = 0;          // QSerialPort::Parity
    int data_bits = 8;       // QSerialPort::DataBits
    int stop_bits = 1;       // QSerialPort::StopBits (1.5 is 3)
    bool reconnect = false;
    int duration_ms = 0;     // 0: until Ctrl-C or the end of input
};

struct parsed_options
{
    monitor_options options;
    QString error; // empty when the command line is good
};

// args excludes the program name.
parsed_options parse_options(const QStringList& args);
QString usage_text();

// The name the demo's virtual port gets unless one is given.
QString demo_port_name();

#endif // MONITOR_OPTIONS_H
