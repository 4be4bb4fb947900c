// SPDX-License-Identifier: MIT
#include "zr_capture_tap.h"

#include <chrono>

namespace {

// Stamps a channel's events with the wall-clock time and the control lines and pushes them to the
// attached writer. The feeding calls test m_on without the lock, so add() tests m_writer again
// under it, since detach() may come between. m_lines is kept up to date with no capture attached
// too, so attach() can open with the lines last known.
qint64 now_usecs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

void zr_capture_tap::lines(int pinout)
{
    const int before = m_lines.exchange(pinout, std::memory_order_relaxed);
    // Compares the mapped bits, so a change they do not show, such as -1 to 0, adds no record.
    if (on() && zr_pcap::control_lines(before) != zr_pcap::control_lines(pinout))
        add(zr_pcap::status_change, QByteArray());
}

void zr_capture_tap::status(int pinout)
{
    m_lines.store(pinout, std::memory_order_relaxed);
    if (on())
        add(zr_pcap::status_change, QByteArray());
}

void zr_capture_tap::add(zr_pcap::event what, const QByteArray& payload)
{
    const qint64 now = now_usecs();
    const quint8 lines = zr_pcap::control_lines(m_lines.load(std::memory_order_relaxed));
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_writer)
        m_writer->push(now, what, lines, payload);
}

std::unique_ptr<zr_capture_writer> zr_capture_tap::attach(std::unique_ptr<zr_capture_writer> writer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    writer->push(now_usecs(), zr_pcap::status_change, zr_pcap::control_lines(m_lines.load(std::memory_order_relaxed)));
    std::swap(writer, m_writer);
    m_on.store(true, std::memory_order_release);
    return writer;
}

std::unique_ptr<zr_capture_writer> zr_capture_tap::detach()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_on.store(false, std::memory_order_release);
    return std::move(m_writer);
}
