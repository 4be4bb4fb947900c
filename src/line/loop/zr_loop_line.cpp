// SPDX-License-Identifier: MIT
#include "zr_loop_line.h"

#include <QSerialPort>

// Written blocks queue in m_tx until the zero-interval timer fires carry(), which moves them all
// to m_rx and announces them; read_all() then empties m_rx. write() and set_reading_paused() start
// the timer only when the line is open, not paused and has something queued, so pausing simply
// leaves the queue in place.
zr_loop_line::zr_loop_line(const QString& name, QObject* parent)
    : zr_line(parent)
    , m_name(name)
{
    m_carry.setSingleShot(true);
    m_carry.setInterval(0);
    connect(&m_carry, &QTimer::timeout, this, &zr_loop_line::carry, Qt::DirectConnection);
}

void zr_loop_line::open(const zr_line_settings& s)
{
    // Reopening starts afresh: bytes still queued or unread and an earlier pause are dropped.
    close();
    m_dtr = s.dtr != 0;
    m_rts = s.rts != 0;
    m_open = true;
    emit opened();
}

void zr_loop_line::close()
{
    m_open = false;
    m_paused = false;
    m_carry.stop();
    m_tx.clear();
    m_tx_bytes = 0;
    m_rx.clear();
}

qint64 zr_loop_line::write(const QByteArray& data)
{
    if (!m_open)
        return -1;
    if (data.isEmpty())
        return 0;
    m_tx.push_back(data); // shared, not copied
    m_tx_bytes += data.size();
    // Writes made before the timer fires share one pass: blocks of 3 and 5 bytes give a single
    // bytes_written(8).
    if (!m_paused && !m_carry.isActive())
        m_carry.start();
    return data.size();
}

QByteArray zr_loop_line::read_all()
{
    QByteArray out;
    out.swap(m_rx);
    return out;
}

void zr_loop_line::set_reading_paused(bool paused)
{
    m_paused = paused;
    if (!paused && m_open && !m_tx.empty() && !m_carry.isActive())
        m_carry.start();
}

void zr_loop_line::carry()
{
    if (!m_open || m_paused || m_tx.empty())
        return;
    // Taken now, since the total is reset before the signal that reports it.
    const qint64 moved = m_tx_bytes;
    // A single block comes back as the very same bytes.
    if (m_rx.isEmpty() && m_tx.size() == 1) {
        m_rx = std::move(m_tx.front());
    } else {
        m_rx.reserve(int(m_rx.size() + moved));
        for (const QByteArray& block : m_tx)
            m_rx += block;
    }
    // The queue is emptied before any signal, so a slot that writes again starts a new queue and a
    // new pass instead of having its bytes cleared here.
    m_tx.clear();
    m_tx_bytes = 0;
    emit bytes_written(moved);
    // Checked again because a slot on bytes_written may have closed the line or read everything
    // already.
    if (m_open && !m_rx.isEmpty())
        emit ready_read();
}

int zr_loop_line::lines() const
{
    if (!m_open)
        return -1;
    int lines = 0;
    if (m_dtr)
        lines |= QSerialPort::DataTerminalReadySignal | QSerialPort::DataSetReadySignal
                 | QSerialPort::DataCarrierDetectSignal;
    if (m_rts)
        lines |= QSerialPort::RequestToSendSignal | QSerialPort::ClearToSendSignal;
    return lines;
}

// Shared by set_dtr() and set_rts(), which pass their own flag by reference. The flag changes
// before lines() is read, so the signal carries the new state; setting a line to what it already
// is succeeds without a signal.
bool zr_loop_line::drive(bool& line, bool on)
{
    if (!m_open)
        return false;
    if (line != on) {
        line = on;
        emit lines_changed(lines());
    }
    return true;
}
