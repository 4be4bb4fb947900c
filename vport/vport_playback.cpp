// SPDX-License-Identifier: MIT
#include "vport_playback.h"

#include <QElapsedTimer>

#include <algorithm>
#include <functional>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace vport {
namespace {

QString errno_text(const char* what)
{
    return QStringLiteral("%1: %2").arg(QString::fromLatin1(what), QString::fromLocal8Bit(std::strerror(errno)));
}

// What the host sends, counted and checked against the capture's bytes.
class host_side
{
public:
    host_side(const QByteArray& expected, bool compare)
        : m_expected(expected)
        , m_compare(compare)
    {
    }

    // Takes what the host sent; false at the first difference.
    bool take(const char* data, qint64 size, playback_result* r)
    {
        for (qint64 i = 0; i < size; ++i, ++m_count) {
            if (!m_compare)
                continue;
            const int want = m_count < m_expected.size() ? uchar(m_expected[int(m_count)]) : -1;
            if (want != uchar(data[i])) {
                r->offset = m_count;
                r->expected = want;
                r->got = uchar(data[i]);
                r->error = want < 0 ? QStringLiteral("the host sent more than the capture did")
                                    : QStringLiteral("the host sent other bytes than the capture");
                ++m_count;
                return false;
            }
        }
        return true;
    }
    qint64 count() const { return m_count; }

private:
    const QByteArray& m_expected;
    const bool m_compare;
    qint64 m_count = 0;
};

} // namespace

playback_result play_capture(int fd, const std::vector<zr_pcap::read_record>& records,
                             const playback_options& options, const std::atomic<bool>* stop)
{
    playback_result r;
    const double speed = options.speed > 0 ? options.speed : 1.0;
    QByteArray expected;
    for (const zr_pcap::read_record& rec : records)
        if (rec.what == zr_pcap::data_sent)
            expected += rec.payload;
    host_side host(expected, options.expect);

    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    struct restore_flags
    {
        int fd, flags;
        ~restore_flags() { ::fcntl(fd, F_SETFL, flags); }
    } restore{fd, flags};

    QElapsedTimer clock;
    clock.start();
    // Capture time anchor_usecs plays at anchor_ms on the clock.
    qint64 anchor_ms = 0;
    qint64 anchor_usecs = records.empty() ? 0 : records.front().usecs;
    qint64 sent_before = 0; // the capture's sent bytes up to the record at hand
    qint64 last_sent_usecs = anchor_usecs;
    char buffer[4096];

    // Reads the host until ready() or the deadline; writes pending meanwhile.
    auto serve = [&](qint64 deadline_ms, const std::function<bool()>& ready, const char* pending, qint64* left) -> bool {
        for (;;) {
            if (stop && stop->load()) {
                r.error = QStringLiteral("stopped");
                return false;
            }
            if (ready())
                return true;
            const qint64 now = clock.elapsed();
            if (deadline_ms >= 0 && now >= deadline_ms)
                return true;
            pollfd p{fd, short(POLLIN | (left && *left > 0 ? POLLOUT : 0)), 0};
            const int timeout = deadline_ms < 0 ? 100 : int(std::min<qint64>(deadline_ms - now, 100));
            if (::poll(&p, 1, timeout) < 0 && errno != EINTR) {
                r.error = errno_text("poll");
                return false;
            }
            if (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n > 0 && !host.take(buffer, n, &r))
                    return false;
                // A closed end stays readable: poll would return at once from here on.
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    r.error = n == 0 ? QStringLiteral("the host's end is closed") : errno_text("read");
                    return false;
                }
            }
            if ((p.revents & POLLOUT) && left && *left > 0) {
                const ssize_t n = ::write(fd, pending, size_t(*left));
                if (n > 0) {
                    pending += n;
                    *left -= n;
                    r.played += n;
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    r.error = errno_text("write");
                    return false;
                }
            }
        }
    };
    auto done = [&] {
        r.host_bytes = host.count();
        return r;
    };

    for (const zr_pcap::read_record& rec : records) {
        if (rec.what == zr_pcap::data_sent) {
            sent_before += rec.payload.size();
            last_sent_usecs = rec.usecs;
            continue;
        }
        if (rec.what != zr_pcap::data_received || rec.payload.isEmpty())
            continue;
        // An answer waits for its request.
        if (host.count() < sent_before) {
            const qint64 need = sent_before;
            if (!serve(clock.elapsed() + options.wait_ms, [&] { return host.count() >= need; }, nullptr, nullptr))
                return done();
            if (host.count() < need) {
                r.error = QStringLiteral("the host sent %1 of the %2 bytes the capture sent before its next answer")
                              .arg(host.count()).arg(need);
                if (options.expect) {
                    r.offset = host.count();
                    r.expected = uchar(expected[int(host.count())]);
                }
                return done();
            }
            anchor_ms = clock.elapsed();
            anchor_usecs = last_sent_usecs;
        }
        const qint64 due = anchor_ms + qint64(std::llround(double(rec.usecs - anchor_usecs) / 1000.0 / speed));
        if (!serve(due, [] { return false; }, nullptr, nullptr))
            return done();
        qint64 left = rec.payload.size();
        if (!serve(-1, [&] { return left == 0; }, rec.payload.constData(), &left))
            return done();
    }
    // The host's last bytes.
    const qint64 total = expected.size();
    if (!serve(clock.elapsed() + options.wait_ms, [&] { return host.count() >= total; }, nullptr, nullptr))
        return done();
    if (options.expect && host.count() < total) {
        r.offset = host.count();
        r.expected = uchar(expected[int(host.count())]);
        r.error = QStringLiteral("the host sent %1 of the capture's %2 bytes").arg(host.count()).arg(total);
        return done();
    }
    r.ok = true;
    return done();
}

pseudo_terminal::~pseudo_terminal()
{
    if (m_slave >= 0)
        ::close(m_slave);
    if (m_master >= 0)
        ::close(m_master);
}

void pseudo_terminal::wait_until_read(int timeout_ms)
{
    QElapsedTimer clock;
    clock.start();
    // What was written reaches the host's side a little later, so the
    // queue is looked at for a while before it counts as read.
    constexpr int settle_ms = 200;
    int unread = 0;
    while (m_slave >= 0 && clock.elapsed() < timeout_ms) {
        if (::ioctl(m_slave, FIONREAD, &unread) != 0 || (unread == 0 && clock.elapsed() >= settle_ms))
            return;
        ::usleep(20000);
    }
}

bool pseudo_terminal::open(QString* why)
{
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char path[128];
    if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0
        || ::ptsname_r(m_master, path, sizeof path) != 0) {
        *why = errno_text("pseudo-terminal");
        return false;
    }
    m_path = QString::fromLocal8Bit(path);
    m_slave = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio;
    if (m_slave < 0 || ::tcgetattr(m_slave, &tio) != 0) {
        *why = errno_text(path);
        return false;
    }
    // Raw from the start: nothing played is echoed or edited before the host opens it.
    ::cfmakeraw(&tio);
    if (::tcsetattr(m_slave, TCSANOW, &tio) != 0) {
        *why = errno_text("tcsetattr");
        return false;
    }
    return true;
}

} // namespace vport
