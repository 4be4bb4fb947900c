// SPDX-License-Identifier: MIT
// Virtual serial ports for tests and demos: real kernel terminals that
// QSerialPortInfo::availablePorts() lists, with the caller playing the device.
//
// The process enters a private mount namespace with its own /dev (holding
// only a few standard nodes and a private devpts), an empty /sys/class (so
// Qt scans /dev for port names) and private lock directories. A port is a
// pseudo-terminal whose slave is bind-mounted onto /dev/<name>; the caller
// keeps the master as the device end.
#ifndef VPORT_RIG_H
#define VPORT_RIG_H

#include <QByteArray>
#include <QString>

#include <memory>

namespace vport {

// Enters the sandbox. Call it first in main(), before QCoreApplication or
// any thread exists (a mount namespace is per thread at creation). Returns
// whether virtual ports can be made; unavailable_reason() says why not.
bool enter_sandbox();
bool available();
QString unavailable_reason();

// True when running under CI (CI=true), where a missing rig is a failure.
bool under_ci();

// What a USB adapter tells the system about itself.
struct usb_identity
{
    quint16 vendor_id = 0;
    quint16 product_id = 0;
    QString serial_number; // empty: the device reports none
};

// The device end of one virtual port. Destroying it unplugs the port.
class device
{
public:
    ~device();
    device(const device&) = delete;
    device& operator=(const device&) = delete;

    const QString& name() const { return m_name; }
    QString path() const { return QStringLiteral("/dev/") + m_name; }
    // The pseudo-terminal behind the port, /dev/pts/N.
    const QString& terminal_path() const { return m_terminal; }
    int fd() const { return m_master; }
    bool plugged() const { return m_master >= 0; }

    // Writes every byte, waiting up to timeout_ms for room in the line.
    bool write(const QByteArray& bytes, int timeout_ms = 10000);
    // Returns what arrives first, waiting up to timeout_ms; empty on timeout.
    QByteArray read(int timeout_ms);
    // Reads until n bytes have arrived or timeout_ms has passed.
    QByteArray read_exact(qsizetype n, int timeout_ms);
    // Discards whatever is waiting to be read.
    void drain();

    // The device goes away: the master closes (the line hangs up) and the
    // node disappears from /dev.
    void unplug();

private:
    friend std::unique_ptr<device> plug_usb(const QString&, const usb_identity&, QString*);
    device() = default;

    QString m_name;
    QString m_terminal;
    int m_master = -1;
    int m_slave = -1; // held so the line does not hang up between opens
    bool m_described = false; // has an entry under /sys/class/tty
};

// Creates /dev/<name> as a new virtual port. Null (with *error set) when the
// sandbox is unavailable or the name is taken.
std::unique_ptr<device> plug(const QString& name, QString* error = nullptr);

// From now on every port plugged is also described under the private
// /sys/class/tty as the system's device database would describe it, so the
// system's port list reads its names (and USB ids) from there rather than
// from a scan of /dev. Call it before plugging anything: a port plugged
// earlier has no entry, and is no longer listed. Returns whether it could.
bool describe_ports(QString* error = nullptr);
// As plug(), the port presenting a USB adapter's identity; needs describe_ports().
std::unique_ptr<device> plug_usb(const QString& name, const usb_identity& id, QString* error = nullptr);

// Makes (or moves) the symbolic link path -> target inside the private /dev,
// with any folders it needs, as udev makes /dev/serial/by-id/ links. path
// must lie under /dev/.
bool make_link(const QString& path, const QString& target, QString* error = nullptr);
// Removes a link or file made under the private /dev.
bool remove_link(const QString& path);

} // namespace vport

// Skips (or, under CI, fails) a Qt test function when ports cannot be made.
#define VPORT_REQUIRE()                                                                  \
    do {                                                                                 \
        if (!vport::available()) {                                                       \
            const QByteArray why_ = vport::unavailable_reason().toLocal8Bit();           \
            if (vport::under_ci())                                                       \
                QFAIL(("virtual ports unavailable under CI: " + why_).constData());     \
            QSKIP(("virtual ports unavailable: " + why_).constData());                  \
        }                                                                                \
    } while (0)

// main() for a Qt test that uses virtual ports.
#define VPORT_TEST_MAIN(TestObject)                                                      \
    int main(int argc, char** argv)                                                      \
    {                                                                                    \
        vport::enter_sandbox();                                                          \
        QCoreApplication app(argc, argv);                                                \
        TestObject tc;                                                                   \
        QTEST_SET_MAIN_SOURCE_PATH                                                       \
        return QTest::qExec(&tc, argc, argv);                                            \
    }

#endif // VPORT_RIG_H
