// SPDX-License-Identifier: MIT
#include "guest_rig.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace vport {
namespace guest {

namespace {

const QString ports_file = QStringLiteral("/run/zr-guest/ports");

QString read_attr(const QString& path)
{
    // A missing or unreadable attribute reads as empty, so it simply matches nothing. Trimming
    // drops the newline sysfs puts after a value, which would defeat the exact comparisons made by
    // callers.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(f.readAll()).trimmed();
}

// Turns an adapter name into its index: "usb0" gives 0, while "uart1", "usb" and "usbx" give -1.
// Callers treat a negative result as "not an adapter".
int adapter_index(const QString& name)
{
    if (!name.startsWith(QLatin1String("usb")))
        return -1;
    bool ok = false;
    const int i = name.mid(3).toInt(&ok);
    return ok ? i : -1;
}

// Waits for cond, looking again every 20 ms: the kernel announces nothing
// the rig could sleep on without udev.
template <typename F>
bool wait_for(F cond, int timeout_ms)
{
    QElapsedTimer t;
    t.start();
    // The condition is tested before the clock, so it runs at least once, and once more after each
    // sleep before giving up. The wait may overrun timeout_ms by about one sleep.
    while (!cond()) {
        if (t.elapsed() > timeout_ms)
            return false;
        QThread::msleep(20);
    }
    return true;
}

void set_error(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// Rewrites the serial= word on the named port's line and leaves other words and lines as they
// were. Splitting and joining on the same separators also keeps the final newline. A port without
// a serial= word gets none added.
void save_serial(const QString& name, const QString& serial)
{
    QFile f(ports_file);
    if (!f.open(QIODevice::ReadOnly))
        return;
    QList<QByteArray> lines = f.readAll().split('\n');
    f.close();
    for (QByteArray& line : lines) {
        QList<QByteArray> words = line.split(' ');
        if (words.isEmpty() || words[0] != name.toLatin1())
            continue;
        for (QByteArray& w : words)
            if (w.startsWith("serial="))
                w = "serial=" + serial.toLatin1();
        line = words.join(' ');
    }
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(lines.join('\n'));
}

// The port is found by its name attribute because the directory name does not tell which channel
// it is. Empty when no port carries that name.
QString qmp_node()
{
    const QDir dir(QStringLiteral("/sys/class/virtio-ports"));
    for (const QString& p : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (read_attr(dir.filePath(p) + QStringLiteral("/name")) == QLatin1String("zr.qmp"))
            return QStringLiteral("/dev/") + p;
    return QString();
}

// Reads one line, waiting up to timeout_ms; keeps what follows in buf.
bool read_line(int fd, QByteArray& buf, QByteArray* line, int timeout_ms)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        // The buffer is searched before the clock is looked at, so a line already received is
        // returned even with no time left.
        const int nl = buf.indexOf('\n');
        if (nl >= 0) {
            *line = buf.left(nl).trimmed();
            buf.remove(0, nl + 1);
            return true;
        }
        // Worked out anew on each pass, so interrupted polls and partial lines use up one shared
        // limit instead of restarting it.
        const int left = timeout_ms - int(t.elapsed());
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        char chunk[4096];
        // One read may bring half a line or several; the loop joins the halves, and surplus lines
        // wait in buf for the next call.
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // End of file or a real error; bytes of an unfinished line stay in buf.
        if (n <= 0)
            return false;
        buf.append(chunk, int(n));
    }
}

bool write_all(int fd, QByteArray bytes)
{
    while (!bytes.isEmpty()) {
        const ssize_t n = ::write(fd, bytes.constData(), size_t(bytes.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // A write may take fewer bytes than offered, so the sent part is cut off the front and the
        // loop offers the rest.
        bytes.remove(0, int(n));
    }
    return true;
}

// One connection to the QEMU monitor, opened and negotiated by the constructor and closed by the
// destructor. Check ok() before calling command(). The error pointer belongs to the caller, may be
// null, and must outlive the session.
class qmp_session
{
public:
    explicit qmp_session(QString* error) : m_error(error)
    {
        const QString path = qmp_node();
        if (path.isEmpty()) {
            set_error(m_error, QStringLiteral("no QMP port (zr.qmp) in the guest"));
            return;
        }
        // Non-blocking, so that poll in read_line decides how long to wait and a read with nothing
        // to deliver cannot hang past the limit.
        m_fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (m_fd < 0) {
            set_error(m_error, QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
            return;
        }
        // The monitor's session outlives this process: once negotiated, it
        // answers qmp_capabilities with an error, which is just as good.
        QJsonObject reply;
        // command() returns true for an error reply too, so the descriptor is closed here just
        // when the write fails or no answer comes, which turns ok() false.
        if (!command(QJsonObject{{QStringLiteral("execute"), QStringLiteral("qmp_capabilities")}}, &reply, nullptr))
            close_fd();
    }
    ~qmp_session() { close_fd(); }
    bool ok() const { return m_fd >= 0; }

    // Sends cmd and returns its reply; with wait_event, also waits for an
    // event of that name about the device in wait_device.
    bool command(QJsonObject cmd, QJsonObject* reply, const char* wait_event,
                 const QString& wait_device = QString(), int timeout_ms = 15000)
    {
        // Process id plus counter, for example "zr-412-2", tells this command's reply from one
        // left over from another process on the same port. The insert below replaces an id the
        // caller may have set.
        const QString id = QStringLiteral("zr-%1-%2").arg(::getpid()).arg(++m_next_id);
        cmd.insert(QStringLiteral("id"), id);
        if (!write_all(m_fd, QJsonDocument(cmd).toJson(QJsonDocument::Compact) + "\n")) {
            set_error(m_error, QStringLiteral("cannot write to the QMP port"));
            return false;
        }
        bool replied = false;
        // With no event asked for, this half of the wait is already done and the reply alone ends
        // the loop.
        bool event_seen = (wait_event == nullptr);
        QElapsedTimer t;
        t.start();
        // Reply and event may come in either order, and one clock covers both. Lines that match
        // neither, such as other events, are dropped.
        while (!(replied && event_seen)) {
            QByteArray line;
            if (!read_line(m_fd, m_buf, &line, timeout_ms - int(t.elapsed()))) {
                set_error(m_error, QStringLiteral("no answer from QEMU to %1").arg(cmd.value(QStringLiteral("execute")).toString()));
                return false;
            }
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            // True is returned for a refusal as well, so callers must look for "error" in the
            // reply themselves.
            if (o.value(QStringLiteral("id")).toString() == id) {
                *reply = o;
                replied = true;
                if (o.contains(QStringLiteral("error")) && wait_event)
                    event_seen = true; // no event follows a refusal
            } else if (wait_event && o.value(QStringLiteral("event")).toString() == QLatin1String(wait_event)
                       && o.value(QStringLiteral("data")).toObject().value(QStringLiteral("device")).toString() == wait_device) {
                event_seen = true;
            }
        }
        return true;
    }

private:
    void close_fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    QString* m_error;
    int m_fd = -1;
    int m_next_id = 0;
    // Bytes read past the current line; kept in the session so the next command starts with them
    // instead of losing them.
    QByteArray m_buf;
};

QString error_text(const QJsonObject& reply)
{
    return reply.value(QStringLiteral("error")).toObject().value(QStringLiteral("desc")).toString();
}

} // namespace

bool inside()
{
    return qgetenv("ZR_GUEST") == "1" && QFileInfo::exists(ports_file);
}

// Tests the same two conditions as inside(), in the same order, and is empty when both hold.
QString unavailable_reason()
{
    if (qgetenv("ZR_GUEST") != "1")
        return QStringLiteral("not started by run-in-guest");
    if (!QFileInfo::exists(ports_file))
        return QStringLiteral("%1 missing").arg(ports_file);
    return QString();
}

// Each line is a name, a kind and then key=value words: "usb0 adapter serial=A1 peer=x" gives an
// adapter with serial "A1". A missing file gives an empty list.
QList<port> ports()
{
    QList<port> out;
    QFile f(ports_file);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> words = line.trimmed().split(' ');
        // Also drops the empty piece that splitting leaves after the last newline.
        if (words.size() < 2)
            continue;
        port p;
        p.name = QString::fromLatin1(words[0]);
        p.adapter = words[1] == "adapter";
        for (const QByteArray& w : words) {
            if (w.startsWith("serial="))
                p.serial = QString::fromLatin1(w.mid(7));
            else if (w.startsWith("peer="))
                p.peer = QString::fromLatin1(w.mid(5));
        }
        out.append(p);
    }
    return out;
}

QString usb_device(const QString& port_name)
{
    const int i = adapter_index(port_name);
    if (i < 0)
        return QString();
    // run-in-guest puts adapter i on root port i + 1 of the xHCI's USB 2 bus.
    const QDir dir(QStringLiteral("/sys/bus/usb/devices"));
    for (const QString& d : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
        // Names with a colon, such as "1-1:1.0", are interfaces of a device, and "usb1" is a root
        // hub; neither is the adapter itself.
        if (d.contains(QLatin1Char(':')) || d.startsWith(QLatin1String("usb")))
            continue;
        const QString path = dir.filePath(d);
        // For usb0 the devpath must be "1". The vendor must match as well, so another kind of
        // device on that port is not taken for the adapter.
        if (read_attr(path + QStringLiteral("/devpath")) == QString::number(i + 1)
            && read_attr(path + QStringLiteral("/idVendor")) == QLatin1String("0403"))
            return QFileInfo(path).canonicalFilePath();
    }
    return QString();
}

// A uart name maps straight to its device, "uart1" to /dev/ttyS1, without a check that it exists.
// An adapter's ttyUSB number is not fixed, so it is looked up under the USB device's directory.
QString node(const QString& port_name)
{
    if (port_name.startsWith(QLatin1String("uart")))
        return QStringLiteral("/dev/ttyS") + port_name.mid(4);
    const QString dev = usb_device(port_name);
    if (dev.isEmpty())
        return QString();
    const QDir dir(QStringLiteral("/sys/class/tty"));
    for (const QString& t : dir.entryList({QStringLiteral("ttyUSB*")}, QDir::Dirs | QDir::System)) {
        const QString real = QFileInfo(dir.filePath(t)).canonicalFilePath();
        // Both paths are resolved through their symlinks first. The added slash keeps a device
        // ending in "1-1" from matching one ending in "1-10", and the node in /dev must exist, so
        // a non-empty result can be opened by name.
        if (real.startsWith(dev + QLatin1Char('/')) && QFileInfo::exists(QStringLiteral("/dev/") + t))
            return QStringLiteral("/dev/") + t;
    }
    return QString();
}

// Opens a session for this one command. An error reply from QEMU is returned as JSON like any
// other; an empty result means there was no session or no answer, with the reason in error.
QByteArray qmp(const QByteArray& command_json, QString* error)
{
    qmp_session s(error);
    if (!s.ok())
        return QByteArray();
    QJsonObject reply;
    if (!s.command(QJsonDocument::fromJson(command_json).object(), &reply, nullptr))
        return QByteArray();
    return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

bool unplug(const QString& port_name, QString* error)
{
    if (adapter_index(port_name) < 0) {
        set_error(error, QStringLiteral("%1 is not an adapter").arg(port_name));
        return false;
    }
    qmp_session s(error);
    if (!s.ok())
        return false;
    // Looked up before device_del, because once the device is gone its path can no longer be
    // found.
    const QString dev = usb_device(port_name);
    QJsonObject reply;
    const QJsonObject cmd{{QStringLiteral("execute"), QStringLiteral("device_del")},
                          {QStringLiteral("arguments"), QJsonObject{{QStringLiteral("id"), port_name}}}};
    // Waits for the deletion event too: the reply to device_del just accepts the request, and the
    // removal is completed later.
    if (!s.command(cmd, &reply, "DEVICE_DELETED", port_name))
        return false;
    if (reply.contains(QStringLiteral("error"))) {
        set_error(error, QStringLiteral("device_del %1: %2").arg(port_name, error_text(reply)));
        return false;
    }
    // QEMU's event does not show that the guest's kernel has finished, so the sysfs directory must
    // vanish as well. If the adapter was not there to begin with, there is nothing to wait for.
    if (!dev.isEmpty() && !wait_for([&] { return !QFileInfo::exists(dev); }, 10000)) {
        set_error(error, QStringLiteral("%1 still in the guest's sysfs").arg(dev));
        return false;
    }
    return true;
}

bool plug(const QString& port_name, const QString& serial, QString* error)
{
    const int i = adapter_index(port_name);
    if (i < 0) {
        set_error(error, QStringLiteral("%1 is not an adapter").arg(port_name));
        return false;
    }
    QString s_number = serial;
    // Without a serial from the caller, the recorded one is used, so an adapter pulled and plugged
    // back keeps its identity.
    if (s_number.isEmpty())
        for (const port& p : ports())
            if (p.name == port_name)
                s_number = p.serial;
    qmp_session s(error);
    if (!s.ok())
        return false;
    // The values follow from the name: usb0 goes on port "1" with chardev "c-usb0". The same i + 1
    // is what usb_device() later looks for, so the two must change together. The id is what
    // unplug() passes to device_del.
    QJsonObject args{{QStringLiteral("driver"), QStringLiteral("usb-serial")},
                     {QStringLiteral("id"), port_name},
                     {QStringLiteral("bus"), QStringLiteral("xhci.0")},
                     {QStringLiteral("port"), QString::number(i + 1)},
                     {QStringLiteral("chardev"), QStringLiteral("c-") + port_name},
                     {QStringLiteral("always-plugged"), true}};
    if (!s_number.isEmpty())
        args.insert(QStringLiteral("serial"), s_number);
    QJsonObject reply;
    if (!s.command(QJsonObject{{QStringLiteral("execute"), QStringLiteral("device_add")},
                               {QStringLiteral("arguments"), args}},
                   &reply, nullptr))
        return false;
    if (reply.contains(QStringLiteral("error"))) {
        set_error(error, QStringLiteral("device_add %1: %2").arg(port_name, error_text(reply)));
        return false;
    }
    // Recorded once QEMU has accepted the device, and before the wait, so ports() reports the new
    // serial even if the node is late.
    save_serial(port_name, s_number);
    // The reply to device_add comes from QEMU; the guest still has to enumerate the device and
    // bind a driver before node() finds a name.
    if (!wait_for([&] { return !node(port_name).isEmpty(); }, 15000)) {
        set_error(error, QStringLiteral("%1 plugged, but no node appeared").arg(port_name));
        return false;
    }
    return true;
}

} // namespace guest
} // namespace vport
