// SPDX-License-Identifier: MIT
#include "vport_rig.h"

#include <QElapsedTimer>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace vport {
namespace {

// Set once by enter_sandbox(). Plugging, describing and link handling refuse to run while it is
// false, since they would otherwise act on the real /dev and /sys.
bool g_ready = false;
// Once true it stays true, and plug_usb() then writes a device description for each new port.
bool g_describe = false;
const QByteArray tty_class = "/sys/class/tty";
// Replaced by enter_sandbox() with the failure text, or with an empty string on success.
QString g_reason = QStringLiteral("vport::enter_sandbox() was not called");

// Reads errno when called, so call it straight after the failing call, before any cleanup that
// could overwrite errno.
QString errno_text(const char* what)
{
    return QStringLiteral("%1: %2").arg(QString::fromLatin1(what), QString::fromLocal8Bit(strerror(errno)));
}

// Opens without O_CREAT because its targets are existing /proc files. The text goes out in one
// write, as the kernel accepts a user namespace's id map in a single write only; a short write
// counts as failure.
bool write_file(const char* path, const QByteArray& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    ::close(fd);
    return ok;
}

// Root may make a mount namespace directly; anyone else needs a user
// namespace in which they are root first.
bool enter_namespaces(QString* why)
{
    if (::unshare(CLONE_NEWNS) == 0)
        return true;
    // The second unshare() overwrites errno, and the message reports both reasons.
    const int first_errno = errno;
    // The ids must be read before entering the user namespace: until the maps are written,
    // getuid() and getgid() there return the overflow id.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        *why = QStringLiteral("cannot make a mount namespace (%1) nor a user namespace (%2)")
                   .arg(QString::fromLocal8Bit(strerror(first_errno)), QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    // Without privileges outside the namespace, the kernel rejects the gid_map write until
    // setgroups is denied. The result is not checked here; if the denial was needed and failed,
    // the gid_map write below fails and is reported.
    write_file("/proc/self/setgroups", "deny");
    // Each map line reads inside id, outside id, count. For uid 1000 it is "0 1000 1", making that
    // one user root inside the namespace.
    if (!write_file("/proc/self/uid_map", QByteArray("0 ") + QByteArray::number(uid) + " 1")
        || !write_file("/proc/self/gid_map", QByteArray("0 ") + QByteArray::number(gid) + " 1")) {
        *why = errno_text("cannot map the user into its namespace");
        return false;
    }
    return true;
}

// A bind mount needs an existing target, so an empty file is created first to serve as the mount
// point for the device node.
bool bind_node(const QByteArray& from, const QByteArray& to, QString* why)
{
    const int fd = ::open(to.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        *why = errno_text(to.constData());
        return false;
    }
    ::close(fd);
    if (::mount(from.constData(), to.constData(), nullptr, MS_BIND, nullptr) != 0) {
        *why = errno_text(("bind " + from).constData());
        return false;
    }
    return true;
}

// A fresh /dev with the standard nodes and a private devpts, built in a
// staging mount, then bound over /dev.
bool build_dev(QString* why)
{
    // This folder can be made only because make_sandbox() has already mounted a tmpfs over
    // /sys/class; the kernel's own sysfs does not allow mkdir there.
    const QByteArray stage = "/sys/class/.vport-stage";
    if (::mkdir(stage.constData(), 0755) != 0
        || ::mount("tmpfs", stage.constData(), "tmpfs", MS_NOSUID, "mode=755") != 0) {
        *why = errno_text("cannot make the staging /dev");
        return false;
    }
    // The real nodes are bound rather than created, because a user namespace may not make device
    // nodes with mknod. It has to happen while /dev still shows the original nodes.
    for (const char* node : {"null", "zero", "random", "urandom", "tty"}) {
        if (!bind_node(QByteArray("/dev/") + node, stage + "/" + node, why))
            return false;
    }
    const QByteArray pts = stage + "/pts";
    ::mkdir(pts.constData(), 0755);
    // A private devpts keeps our terminals out of everybody else's /dev/pts.
    if (::mount("devpts", pts.constData(), "devpts", MS_NOSUID | MS_NOEXEC,
                "newinstance,ptmxmode=0666,mode=0620") != 0
        && ::mount("/dev/pts", pts.constData(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        *why = errno_text("cannot provide /dev/pts");
        return false;
    }
    const QByteArray shm = stage + "/shm";
    ::mkdir(shm.constData(), 01777);
    ::mount("tmpfs", shm.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    // The relative target works both in the staging folder and after the bind, where /dev/ptmx
    // leads to /dev/pts/ptmx. Terminals opened through it therefore come from the devpts mounted
    // above.
    if (::symlink("pts/ptmx", (stage + "/ptmx").constData()) != 0
        || ::symlink("/proc/self/fd", (stage + "/fd").constData()) != 0) {
        *why = errno_text("cannot link /dev/ptmx");
        return false;
    }
    ::symlink("/proc/self/fd/0", (stage + "/stdin").constData());
    ::symlink("/proc/self/fd/1", (stage + "/stdout").constData());
    ::symlink("/proc/self/fd/2", (stage + "/stderr").constData());
    // MS_REC brings along the mounts inside the staging folder: the bound nodes, pts and shm. A
    // plain bind would show only the empty files and folders beneath them. The staging mount can
    // be detached afterwards because /dev now holds the same tree.
    if (::mount(stage.constData(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        *why = errno_text("cannot bind the new /dev");
        return false;
    }
    ::umount2(stage.constData(), MNT_DETACH);
    ::rmdir(stage.constData());
    return true;
}

bool private_tmpfs(const char* path)
{
    return ::mount("tmpfs", path, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
}

// The order matters: the namespace comes first, then private propagation, then the tmpfs on
// /sys/class in which build_dev() stages the new /dev. A failure stops the sequence and leaves its
// reason in why.
bool make_sandbox(QString* why)
{
    if (!enter_namespaces(why))
        return false;
    // Distributions commonly make / a shared mount. When root created the namespace directly,
    // later mounts would then spread back to the rest of the system.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = errno_text("cannot make / private");
        return false;
    }
    // With nothing under /sys/class, Qt finds ports by scanning /dev.
    if (::mount("tmpfs", "/sys/class", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=755") != 0) {
        *why = errno_text("cannot hide /sys/class");
        return false;
    }
    if (!build_dev(why))
        return false;
    // QSerialPort's lock files stay private to this process.
    struct stat st;
    // lstat() does not follow links, so where /var/lock is a link to /run/lock, the second check
    // below skips it and only the real folder is covered.
    if (::lstat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode) && !private_tmpfs("/run/lock")) {
        *why = errno_text("cannot make /run/lock private");
        return false;
    }
    if (::lstat("/var/lock", &st) == 0 && S_ISDIR(st.st_mode) && !private_tmpfs("/var/lock")) {
        *why = errno_text("cannot make /var/lock private");
        return false;
    }
    return true;
}

// Raw mode turns off echo, line editing, signal characters and newline translation, so bytes pass
// unchanged.
bool set_raw(int fd)
{
    termios tio;
    if (::tcgetattr(fd, &tio) != 0)
        return false;
    ::cfmakeraw(&tio);
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

// Clamped at zero because poll() treats a negative timeout as endless. With a limit of 100 ms and
// 130 ms elapsed, the result is 0, not -30.
int remaining(const QElapsedTimer& clock, int timeout_ms)
{
    return int(qMax<qint64>(0, timeout_ms - clock.elapsed()));
}

// Creates each folder that is followed by a slash, but not the last component. For
// /dev/serial/by-id/x it makes /dev/serial and /dev/serial/by-id, leaving x to the caller; folders
// that already exist are accepted.
bool make_parents(const QByteArray& path)
{
    for (int at = path.indexOf('/', 1); at > 0; at = path.indexOf('/', at + 1)) {
        if (::mkdir(path.left(at).constData(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// The system's device database refuses entries outside the kernel's own
// file system, so the system's port list falls back to reading the class
// folder itself: /sys/class/tty/<name> a link into a device tree, and for
// USB an ancestor folder holding the adapter's uevent, ids and serial.
const QByteArray device_tree = "/sys/class/.vport-devices";

// Unlike write_file(), this creates the file or empties an existing one. The parent folder must
// already exist.
bool write_text(const QByteArray& path, const QByteArray& text)
{
    const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    const bool written = fd >= 0 && ::write(fd, text.constData(), size_t(text.size())) == text.size();
    if (fd >= 0)
        ::close(fd);
    return written;
}

QByteArray device_folder(const QString& name)
{
    return device_tree + "/" + name.toLocal8Bit();
}

bool write_description(const QString& name, const usb_identity* id, QString* why)
{
    // The folder names tell the list what kind of device it is.
    const QByteArray folder = device_folder(name);
    // For ttyUSB0 with an identity, the parent is ttyUSB0/usb1/1-1/1-1:1.0/ttyUSB0 under the
    // device tree; without one it is ttyUSB0/platform/vport.0. The node folder then adds
    // tty/ttyUSB0.
    const QByteArray parent = folder + (id ? "/usb1/1-1/1-1:1.0/" + name.toLocal8Bit() : QByteArray("/platform/vport.0"));
    const QByteArray node = parent + "/tty/" + name.toLocal8Bit();
    // The trailing slash makes make_parents() create the node folder itself, not just the folders
    // above it.
    if (!make_parents(node + "/")) {
        *why = errno_text(node.constData());
        return false;
    }
    // The device link is resolved from inside the node folder, so "../.." climbs past the name and
    // tty to the parent folder, where the DRIVER line is.
    if (!write_text(node + "/uevent", "DEVNAME=" + name.toLocal8Bit() + "\n")
        || !write_text(parent + "/uevent", id ? "DRIVER=ftdi_sio\n" : "DRIVER=vport\n")
        || ::symlink("../..", (node + "/device").constData()) != 0) {
        *why = errno_text(node.constData());
        return false;
    }
    if (id) {
        const QByteArray adapter = folder + "/usb1/1-1";
        // Ids are written as four hex digits, padded on the left: 0x1a becomes "001a".
        const auto hex = [](quint16 v) { return QByteArray::number(v, 16).rightJustified(4, '0') + "\n"; };
        bool ok = write_text(adapter + "/uevent", "DEVTYPE=usb_device\nDRIVER=usb\n")
            && write_text(adapter + "/idVendor", hex(id->vendor_id))
            && write_text(adapter + "/idProduct", hex(id->product_id))
            && write_text(adapter + "/product", "virtual adapter\n")
            && write_text(adapter + "/manufacturer", "vport\n");
        if (ok && !id->serial_number.isEmpty())
            ok = write_text(adapter + "/serial", id->serial_number.toLocal8Bit() + "\n");
        if (!ok) {
            *why = errno_text(adapter.constData());
            return false;
        }
    }
    // The class entry is linked last, so a listing never meets a port whose folder is still being
    // filled.
    const QByteArray entry = tty_class + "/" + name.toLocal8Bit();
    if (::symlink(node.constData(), entry.constData()) != 0) {
        *why = errno_text(entry.constData());
        return false;
    }
    return true;
}

// Callback for nftw(). remove() deletes only files and empty folders, so the walk must deliver
// contents before their folder (FTW_DEPTH). It must not follow links (FTW_PHYS), as each device
// link points back up the tree. A nonzero result ends the walk.
int remove_tree(const char* path, const struct stat*, int, struct FTW*)
{
    return ::remove(path);
}

// The class entry goes first, so the port leaves the listing before its folder is taken apart.
// Missing pieces are ignored, which lets plug_usb() call this after a half-written description.
void remove_description(const QString& name)
{
    ::unlink((tty_class + "/" + name.toLocal8Bit()).constData());
    ::nftw(device_folder(name).constData(), remove_tree, 16, FTW_DEPTH | FTW_PHYS);
}

// Judges the text of the path alone: /dev/serial/x passes, while /dev/../etc/x and /dev/a/.. are
// refused.
bool under_private_dev(const QString& path)
{
    return path.startsWith(QLatin1String("/dev/")) && !path.contains(QLatin1String("/../"))
        && !path.endsWith(QLatin1String("/.."));
}

} // namespace

bool enter_sandbox()
{
    // Only the first call does the work. Later calls return its outcome, and a failed attempt is
    // not repeated.
    static bool entered = false;
    if (entered)
        return g_ready;
    entered = true;
    QString why;
    g_ready = make_sandbox(&why);
    g_reason = g_ready ? QString() : why;
    if (!g_ready)
        fprintf(stderr, "vport: virtual ports unavailable: %s\n", qPrintable(g_reason));
    return g_ready;
}

bool available() { return g_ready; }
QString unavailable_reason() { return g_reason; }

bool under_ci()
{
    return qgetenv("CI").toLower() == "true";
}

// An all-default identity counts as no USB ids, so this works without describe_ports(); if
// descriptions are on, the port appears as a platform device.
std::unique_ptr<device> plug(const QString& name, QString* error)
{
    return plug_usb(name, usb_identity(), error);
}

bool describe_ports(QString* error)
{
    if (!g_ready) {
        if (error)
            *error = g_reason;
        return false;
    }
    // The folder is made on the first successful call only, and one that already exists is
    // accepted.
    if (!g_describe && ::mkdir(tty_class.constData(), 0755) != 0 && errno != EEXIST) {
        if (error)
            *error = errno_text(tty_class.constData());
        return false;
    }
    g_describe = true;
    return true;
}

// An old link is unlinked first because symlink() refuses an existing name. If a folder stands
// there, the unlink fails and symlink() reports the error. The target is not checked and need not
// exist.
bool make_link(const QString& path, const QString& target, QString* error)
{
    const auto fail = [&](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    if (!g_ready)
        return fail(g_reason);
    if (!under_private_dev(path))
        return fail(QStringLiteral("%1 is not under /dev").arg(path));
    const QByteArray link = path.toLocal8Bit();
    if (!make_parents(link))
        return fail(errno_text(link.constData()));
    ::unlink(link.constData());
    if (::symlink(target.toLocal8Bit().constData(), link.constData()) != 0)
        return fail(errno_text(link.constData()));
    return true;
}

// Also returns false when nothing exists at path.
bool remove_link(const QString& path)
{
    return g_ready && under_private_dev(path) && ::unlink(path.toLocal8Bit().constData()) == 0;
}

std::unique_ptr<device> plug_usb(const QString& name, const usb_identity& id, QString* error)
{
    // Any one nonzero id or a nonempty serial number is enough to count as an identity.
    const bool with_ids = id.vendor_id != 0 || id.product_id != 0 || !id.serial_number.isEmpty();
    QString why;
    auto fail = [&](const QString& text) -> std::unique_ptr<device> {
        if (error)
            *error = text;
        return nullptr;
    };
    if (!g_ready)
        return fail(g_reason);
    // The name becomes a single path component under /dev and the device tree, so slashes, hidden
    // names, "." and ".." are refused before any path is built.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.startsWith(QLatin1Char('.')))
        return fail(QStringLiteral("bad port name"));
    if (with_ids && !g_describe)
        return fail(QStringLiteral("USB ids need vport::describe_ports() first"));

    std::unique_ptr<device> dev(new device);
    dev->m_name = name;
    dev->m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (dev->m_master < 0)
        return fail(errno_text("posix_openpt"));
    char slave_path[128];
    if (::grantpt(dev->m_master) != 0 || ::unlockpt(dev->m_master) != 0
        || ::ptsname_r(dev->m_master, slave_path, sizeof slave_path) != 0)
        return fail(errno_text("pseudo-terminal"));
    dev->m_terminal = QString::fromLocal8Bit(slave_path);
    dev->m_slave = ::open(slave_path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (dev->m_slave < 0)
        return fail(errno_text(slave_path));
    // Raw from the start, so nothing the device sends is echoed or edited
    // before a host has opened the port.
    if (!set_raw(dev->m_slave))
        return fail(errno_text("tcsetattr"));
    ::fcntl(dev->m_master, F_SETFL, ::fcntl(dev->m_master, F_GETFL) | O_NONBLOCK);

    const QByteArray node = dev->path().toLocal8Bit();
    // The empty file is the mount point for the terminal. O_EXCL turns a name that is already
    // taken into an error.
    const int fd = ::open(node.constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0)
        return fail(errno_text(node.constData()));
    ::close(fd);
    if (::mount(slave_path, node.constData(), nullptr, MS_BIND, nullptr) != 0) {
        // The message is built before unlink() can overwrite errno.
        const QString text = errno_text("bind the port");
        ::unlink(node.constData());
        return fail(text);
    }
    // Described once the node exists, so a listing never names a missing node.
    if (g_describe) {
        // m_described is set only on success, so unplug() would not clear a partly written
        // description; it is removed here instead.
        if (!write_description(name, with_ids ? &id : nullptr, &why)) {
            remove_description(name);
            return fail(why);
        }
        dev->m_described = true;
    }
    return dev;
}

device::~device()
{
    unplug();
}

void device::unplug()
{
    // A negative master marks a port that was never opened or is already unplugged, so a repeated
    // call, or the destructor after an explicit unplug(), does nothing.
    if (m_master < 0)
        return;
    ::close(m_master);
    m_master = -1;
    if (m_described)
        remove_description(m_name);
    m_described = false;
    const QByteArray node = path().toLocal8Bit();
    ::umount2(node.constData(), MNT_DETACH);
    ::unlink(node.constData());
    ::close(m_slave);
    m_slave = -1;
}

// The timeout covers the whole call, not each wait. On false, some of the bytes may already have
// been sent; an empty array succeeds at once while plugged.
bool device::write(const QByteArray& bytes, int timeout_ms)
{
    if (m_master < 0)
        return false;
    QElapsedTimer clock;
    clock.start();
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_master, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        // The master is non-blocking, so EAGAIN means the line is full: wait below for room. EINTR
        // is retried, and other errors end the write.
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        pollfd pfd{m_master, POLLOUT, 0};
        const int left = remaining(clock, timeout_ms);
        // A poll() that returns 0 counts as a timeout only when the clock agrees, since it may
        // wake slightly early.
        if (left == 0 || (::poll(&pfd, 1, left) == 0 && remaining(clock, timeout_ms) == 0))
            return false;
    }
    return true;
}

// Waits for the first data only, then takes what is ready without waiting again. A timeout of 0
// just looks. Empty also results when unplugged or when poll() fails.
QByteArray device::read(int timeout_ms)
{
    QByteArray out;
    if (m_master < 0)
        return out;
    pollfd pfd{m_master, POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) <= 0 || !(pfd.revents & POLLIN))
        return out;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(m_master, chunk, sizeof chunk);
        if (n <= 0)
            break;
        out.append(chunk, int(n));
        // A short read is taken as the end of what is ready; bytes arriving later are left for the
        // next call.
        if (n < ssize_t(sizeof chunk))
            break;
    }
    return out;
}

// read() is not capped at n, so the result can be longer: asking for 4 bytes with 10 waiting can
// return all 10. After a timeout it holds whatever came, possibly nothing.
QByteArray device::read_exact(qsizetype n, int timeout_ms)
{
    QElapsedTimer clock;
    clock.start();
    QByteArray out;
    while (out.size() < n) {
        const int left = remaining(clock, timeout_ms);
        if (left == 0)
            break;
        out += read(left);
    }
    return out;
}

void device::drain()
{
    // One read() may stop before the line is empty, so it is repeated, with no waiting, until
    // nothing comes back.
    while (!read(0).isEmpty()) {
    }
}

} // namespace vport
