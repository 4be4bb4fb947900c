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

// The device end of one virtual port. Destroying it unplugs the port.
class device
{
public:
    ~device();
    device(const device&) = delete;
    device& operator=(const device&) = delete;

    const QString& name() const { return m_name; }
    QString path() const { return QStringLiteral("/dev/") + m_name; }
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
    friend std::unique_ptr<device> plug(const QString&, QString*);
    device() = default;

    QString m_name;
    int m_master = -1;
    int m_slave = -1; // held so the line does not hang up between opens
};

// Creates /dev/<name> as a new virtual port. Null (with *error set) when the
// sandbox is unavailable or the name is taken.
std::unique_ptr<device> plug(const QString& name, QString* error = nullptr);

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
