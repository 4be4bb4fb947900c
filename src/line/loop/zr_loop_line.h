// SPDX-License-Identifier: MIT
// The line of loop://NAME: no device; every byte written comes back as
// received data, as if the line's transmit pin were tied to its receive
// pin. It opens without the system's list or any rights, takes every valid
// setting and line control, and is never lost.
//
// Written bytes go out on the next pass of the event loop (bytes_written,
// then ready_read), never inside write(). While reading is paused they
// wait, still counted by bytes_to_write(), as a device that is not read
// holds its sender back.
//
// Its modem lines are those of a loopback plug: DTR drives DSR and DCD,
// RTS drives CTS, RI is never on. DTR and RTS are on from the open (as a
// system raises them) unless the settings say otherwise; a change of
// either emits lines_changed(), watched or not.
//
// Thread contract: as zr_line.
#ifndef ZR_LOOP_LINE_H
#define ZR_LOOP_LINE_H

#include "zr_line.h"

#include <QTimer>

#include <deque>

class zr_loop_line : public zr_line
{
    Q_OBJECT
public:
    explicit zr_loop_line(const QString& name, QObject* parent = nullptr);

    void open(const zr_line_settings& s) override;
    void close() override;
    bool is_open() const override { return m_open; }

    qint64 write(const QByteArray& data) override;
    QByteArray read_all() override;
    qint64 bytes_available() const override { return m_rx.size(); }
    qint64 bytes_to_write() const override { return m_tx_bytes; }

    void set_reading_paused(bool paused) override;

    bool set_flow(int) override { return m_open; }
    bool set_dtr(bool on) override { return drive(m_dtr, on); }
    bool set_rts(bool on) override { return drive(m_rts, on); }
    bool send_break(int) override { return m_open; }
    bool change_settings(const zr_line_settings&) override
    {
        if (m_open)
            emit settings_changed(true);
        return m_open;
    }

    QString address() const override { return m_name; }

    int lines() const override;
    QString watch_lines(bool) override { return {}; }

private:
    void carry();
    bool drive(bool& line, bool on);

    const QString m_name;
    QTimer m_carry; // zero-interval, single shot: one pass per event-loop turn
    std::deque<QByteArray> m_tx; // written, not yet back
    qint64 m_tx_bytes = 0;
    QByteArray m_rx;
    bool m_open = false;
    bool m_paused = false;
    bool m_dtr = true;
    bool m_rts = true;
};

#endif // ZR_LOOP_LINE_H
