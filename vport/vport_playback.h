// SPDX-License-Identifier: MIT
// Plays a capture (zr_pcap.h) as the device: what the capture received is
// written to the device end with the capture's timing, and what the host
// sends is read meanwhile and, when asked, compared with what the capture
// sent. A received record that followed sent bytes in the capture waits
// until the host has sent as many, so an answer never overtakes its
// request; the times between records then count from there.
#ifndef VPORT_PLAYBACK_H
#define VPORT_PLAYBACK_H

#include "zr_pcap.h"

#include <QString>

#include <atomic>
#include <vector>

namespace vport {

struct playback_options
{
    double speed = 1.0;  // 2: twice as fast
    bool expect = false; // compare the host's bytes with the capture's sent ones
    int wait_ms = 10000; // how long the host may take to send what an answer waits for, or its last bytes
};

struct playback_result
{
    bool ok = false;
    QString error;          // why not ok
    qint64 offset = -1;     // of the first difference in the sent bytes, -1: none
    int expected = -1;      // the capture's byte there, -1: the capture sent no more
    int got = -1;           // the host's byte there, -1: the host sent no more
    qint64 played = 0;      // bytes written as the device
    qint64 host_bytes = 0;  // bytes the host sent
};

// Plays records on fd, the device end of a terminal (non-blocking or not),
// until done, a difference, or *stop. Blocks the calling thread.
playback_result play_capture(int fd, const std::vector<zr_pcap::read_record>& records,
                             const playback_options& options, const std::atomic<bool>* stop = nullptr);

// A pseudo-terminal of this system for a host to open by path, outside any
// sandbox: the device end is fd(), the host's end path().
class pseudo_terminal
{
public:
    pseudo_terminal() = default;
    ~pseudo_terminal();
    pseudo_terminal(const pseudo_terminal&) = delete;
    pseudo_terminal& operator=(const pseudo_terminal&) = delete;

    bool open(QString* why);
    // Waits until the host has read everything written to fd(), up to
    // timeout_ms: closing the device end drops what is unread.
    void wait_until_read(int timeout_ms);
    int fd() const { return m_master; }
    const QString& path() const { return m_path; }

private:
    int m_master = -1;
    int m_slave = -1; // held, so the line does not hang up between the host's opens
    QString m_path;
};

} // namespace vport

#endif // VPORT_PLAYBACK_H
