// SPDX-License-Identifier: MIT
// Where a port channel shows its traffic to a capture. The channel holds
// one for its name and feeds it where the line is read and written and
// where its state changes; while no capture is attached each call costs
// one atomic load. Blocks are handed on shared (an implicitly shared
// QByteArray), never copied on the channel's thread.
//
// Thread contract: the feeding calls on the channel's thread (or the
// threads of two channels of one name while one replaces the other);
// attach() and detach() on the manager's thread.
#ifndef ZR_CAPTURE_TAP_H
#define ZR_CAPTURE_TAP_H

#include "zr_capture_writer.h"

#include <atomic>
#include <memory>
#include <mutex>

class zr_capture_tap
{
public:
    void received(const QByteArray& block) { if (on()) add(zr_pcap::data_received, block); }
    void sent(const QByteArray& block) { if (on()) add(zr_pcap::data_sent, block); }
    void line_break() { if (on()) add(zr_pcap::line_break, QByteArray()); }
    // The modem lines (QSerialPort::PinoutSignals, -1 unknown) as last
    // known; a change of them is a status change.
    void lines(int pinout);
    // A status change: the line opened (pinout its lines), was lost
    // (pinout -1), or took new settings or line control (pinout as last known).
    void status(int pinout);
    void status() { status(m_lines.load(std::memory_order_relaxed)); }

    // Starts writing to writer, with a status record of the lines now; the
    // writer replaced, if any, is handed back (to be finished).
    std::unique_ptr<zr_capture_writer> attach(std::unique_ptr<zr_capture_writer> writer);
    std::unique_ptr<zr_capture_writer> detach();

private:
    bool on() const { return m_on.load(std::memory_order_acquire); }
    void add(zr_pcap::event what, const QByteArray& payload);

    std::atomic<bool> m_on{false};
    std::atomic<int> m_lines{-1};
    std::mutex m_mutex; // guards m_writer against attach and detach
    std::unique_ptr<zr_capture_writer> m_writer;
};

#endif // ZR_CAPTURE_TAP_H
