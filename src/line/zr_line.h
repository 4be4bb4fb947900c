// SPDX-License-Identifier: MIT
// A line: what a port channel reads and writes, whatever carries it (a
// terminal of this system, a connection to a serial server, a loopback).
// The channel chooses the kind once, from the name (zr_make_line), and
// talks to every kind through this interface alone.
//
// open() ends in exactly one opened() or open_failed(); a line may emit it
// before open() returns or later, and the channel treats both alike. A
// line that cannot be sure of its open at once (a raw network server
// refuses in band, a moment later) may report it opened and then, before
// it delivered anything, take it back once with open_taken_back(): it is
// closed again, and the open counts as failed.
// close() emits nothing. A line that dies closes itself and emits lost()
// once, with the count of written bytes it still held: those are gone.
//
// Line control (set_flow, set_dtr, set_rts, send_break) returns whether the
// request was applied or sent; a refusal, then or later, is reported by
// control_failed() in the line's own words. The rule that RTS is left to
// hardware flow control is the channel's, not the line's.
//
// Modem lines: lines() is what the line knows of its input and output
// lines now, as QSerialPort::PinoutSignals, or -1 when it cannot tell.
// watch_lines(true) asks the line to emit lines_changed() whenever it
// learns of a change of an input line (CTS, DSR, DCD, RI); it returns why
// it cannot, empty when it can (or when on is false). A line may emit
// lines_changed() unwatched as well, when it learns the lines anyway.
//
// Thread contract: created, called and destroyed on one thread (the
// channel's); never blocks.
#ifndef ZR_LINE_H
#define ZR_LINE_H

#include "zr_line_settings.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class zr_line : public QObject
{
    Q_OBJECT
public:
    explicit zr_line(QObject* parent = nullptr);
    ~zr_line() override;

    // This kind of line's own rules on settings that pass the check every
    // line shares (zr_invalid_line_settings, made once by the channel):
    // empty when the line takes them, otherwise why not.
    virtual QString settings_refusal(const zr_line_settings& s) const;

    virtual void open(const zr_line_settings& s) = 0;
    virtual void close() = 0;
    virtual bool is_open() const = 0;
    // Open, but the open may still be taken back (see above).
    virtual bool open_unsure() const { return false; }

    // Bytes taken (all of them), or -1 when not open or the write failed.
    virtual qint64 write(const QByteArray& data) = 0;
    virtual QByteArray read_all() = 0;
    virtual qint64 bytes_available() const = 0;
    // Bytes taken by write() that are not yet out.
    virtual qint64 bytes_to_write() const = 0;

    // Paused, the line reads nothing more, so that the device (or server)
    // is held back by the system's buffers and its flow control.
    virtual void set_reading_paused(bool paused) = 0;

    virtual bool set_flow(int qt_flow) = 0;
    virtual bool set_dtr(bool on) = 0;
    virtual bool set_rts(bool on) = 0;
    virtual bool send_break(int ms) = 0;
    // Baud rate, parity, data bits and stop bits of the open line, without
    // closing it. Ends in one settings_changed(): true once the line runs
    // with s, false when it was refused (control_failed() says why first)
    // and the line keeps what it had. False at once, with no signal, when
    // not open.
    virtual bool change_settings(const zr_line_settings& s) = 0;

    // For messages: the device, or HOST:PORT.
    virtual QString address() const = 0;

    // See the modem lines above. By default a line cannot tell.
    virtual int lines() const { return -1; }
    virtual QString watch_lines(bool on);

signals:
    void opened();
    void open_failed(const QString& reason);
    void open_taken_back(const QString& reason);
    void ready_read();
    void bytes_written(qint64 bytes);
    void lost(const QString& reason, qint64 unwritten);
    void control_failed(const QString& reason);
    // A write the line could not take; the line stays as it is.
    void write_failed(const QString& reason);
    void lines_changed(int lines);
    void settings_changed(bool applied);
};

#endif // ZR_LINE_H
