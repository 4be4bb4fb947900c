// SPDX-License-Identifier: MIT
// Fixtures for the port health and line control tests: one ordered log of a
// manager's state codes and port events, the line's termios as the port
// sees it, a hang-up that leaves the node in /dev, and the process's size.
#ifndef ZR_HEALTH_SUPPORT_H
#define ZR_HEALTH_SUPPORT_H

#include "vport_rig.h"
#include "zr_serial_manager.h"
#include "zr_test_support.h"

#include <QFile>
#include <QList>
#include <QStringList>
#include <QThread>

#include <cstring>
#include <memory>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace zr_health {

using zr_test::sanitized;

using zr_test::data_log;
using zr_test::event_log;

// The kernel's termios2, which carries a speed that has no B constant.
struct line_termios2
{
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};

// A descriptor of the port's line: one of our own on /dev/<name>, or, where
// the open port is exclusive to its opener, the device's master end, which
// reports the same line's settings.
class line_view
{
public:
    explicit line_view(const vport::device& device)
        : m_own(::open(device.path().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
        , m_fd(m_own >= 0 ? m_own : device.fd())
    {
    }
    ~line_view()
    {
        if (m_own >= 0)
            ::close(m_own);
    }
    line_view(const line_view&) = delete;
    line_view& operator=(const line_view&) = delete;

    bool settings(termios* out) const { return ::tcgetattr(m_fd, out) == 0; }

    // Bits per second the line sends at; -1 when unknown.
    qint64 output_speed() const
    {
        line_termios2 tio;
        std::memset(&tio, 0, sizeof tio);
        if (::ioctl(m_fd, _IOR('T', 0x2A, line_termios2), &tio) != 0)
            return -1;
        return qint64(tio.c_ospeed);
    }

private:
    int m_own;
    int m_fd;
};

// Flow control as the line has it: "none", "hardware", "software" or
// something else when the bits are mixed.
inline QString line_flow(const vport::device& device)
{
    termios tio;
    if (!line_view(device).settings(&tio))
        return QStringLiteral("unreadable");
    const bool hardware = tio.c_cflag & CRTSCTS;
    const bool ixon = tio.c_iflag & IXON;
    const bool ixoff = tio.c_iflag & IXOFF;
    if (!hardware && !ixon && !ixoff)
        return QStringLiteral("none");
    if (hardware && !ixon && !ixoff)
        return QStringLiteral("hardware");
    if (!hardware && ixon && ixoff)
        return QStringLiteral("software");
    return QStringLiteral("mixed");
}

inline QString flow_name(int flow)
{
    return flow == 0 ? QStringLiteral("none") : flow == 1 ? QStringLiteral("hardware") : QStringLiteral("software");
}

// Closes the device's master end in place: the line hangs up as in an
// unplug, but /dev/<name> stays. The device object keeps a harmless
// descriptor in the master's slot and unplugs as usual later.
inline bool hang_up_keeping_node(vport::device& device)
{
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0)
        return false;
    const bool ok = ::dup3(null_fd, device.fd(), O_CLOEXEC) == device.fd();
    ::close(null_fd);
    return ok;
}

// The resident size of the process in KiB, -1 when unknown.
inline qint64 rss_kib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

inline QSharedPointer<QByteArray> block(const QByteArray& bytes)
{
    return QSharedPointer<QByteArray>::create(bytes);
}

using zr_test::frame_bytes;
using zr_test::frame_record;

// Every field, for a readable comparison.
inline QString describe(const zr_port_stats& s)
{
    return QStringLiteral("open=%1 rx=%2 tx=%3 queued=%4 frames=%5 bad=%6 skipped=%7 dropped=%8 "
                          "losses=%9 reopens=%10 last_rx=%11 error='%12'")
        .arg(s.open).arg(s.bytes_received).arg(s.bytes_sent).arg(s.bytes_queued)
        .arg(s.frames_received).arg(s.frames_bad_checksum).arg(s.bytes_skipped).arg(s.sends_dropped)
        .arg(s.losses).arg(s.reopens).arg(s.last_receive_ms).arg(s.last_error);
}

// A fresh manager with an ordered log and a data log for each test
// function, and (when set_up is given a name) the device of one port.
struct health_fixture
{
    bool set_up(const QString& port = QString())
    {
        m_manager = zr_singleton<zr_serial_manager>::instance();
        m_log.reset(new event_log(m_manager));
        m_sink.reset(new data_log(m_manager));
        if (port.isEmpty())
            return true;
        m_dev = vport::plug(port);
        return bool(m_dev);
    }

    void tear_down()
    {
        m_log.reset();
        m_sink.reset();
        zr_singleton<zr_serial_manager>::uninstance();
        m_manager = nullptr;
        m_dev.reset();
    }

    zr_serial_manager* m_manager = nullptr;
    std::unique_ptr<event_log> m_log;
    std::unique_ptr<data_log> m_sink;
    std::unique_ptr<vport::device> m_dev;
};

} // namespace zr_health

#endif // ZR_HEALTH_SUPPORT_H
