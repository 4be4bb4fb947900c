// SPDX-License-Identifier: MIT
// FTDI adapters under the real ftdi_sio driver, in the guest rig:
//   run-in-guest --adapters 2 --uarts 2 --link usb0:uart1 --link usb1:uart2
// Each adapter's other end is a guest UART, where the test plays the device.
// Unplugging goes through QEMU's monitor, so the kernel sees a real USB
// disconnect: the node goes, reads on a held descriptor end, and the
// adapter comes back under a new node while the old one is held.
#include "guest_checks.h"
#include "guest_support.h"
#include "zr_test_support.h"

#include <QFileInfo>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <memory>

#include <unistd.h>

using namespace zr_guest;

namespace {

constexpr quint16 ftdi_vid = 0x0403, ftdi_pid = 0x6001;

QString base_name(const QString& node) { return QFileInfo(node).fileName(); }

QString serial_of(const QString& port)
{
    for (const vport::guest::port& p : vport::guest::ports())
        if (p.name == port)
            return p.serial;
    return QString();
}

QString usb_name(const QString& port)
{
    return QStringLiteral("usb:0403:6001:") + serial_of(port);
}

QByteArray frame_bytes(quint16 seq)
{
    const quint16 words[8] = {seq, quint16(~seq), 0, 0, 0, 0, 0, 0};
    return zr_test::frame_line(quint8(seq), words);
}

// Whether a port opened: SerialNoError reported.
bool opened(const port_log& log) { return log.states.contains(int(SerialNoError)); }

} // namespace

class test_guest_usb : public QObject
{
    Q_OBJECT
    zr_serial_manager* m = nullptr;

    // Both adapters present, under whatever nodes they have.
    void plug_all()
    {
        for (const char* p : {"usb0", "usb1"}) {
            if (vport::guest::node(QLatin1String(p)).isEmpty()) {
                QString why;
                QVERIFY2(vport::guest::plug(QLatin1String(p), QString(), &why), qPrintable(why));
            }
        }
    }

    // Data both ways between the library's port and the device end.
    void check_flow(const QString& name, port_log& log, tty_end& device, const QByteArray& tag)
    {
        zr_guest::check_flow(m, name, log, device, tag);
    }

private slots:
    void initTestCase()
    {
        GUEST_REQUIRE();
        m = zr_serial_manager::instance();
        QVERIFY(m);
    }

    void cleanup()
    {
        if (!m)
            return;
        for (const QString& n : m->getcomNames())
            m->close(n);
        CHECKED(plug_all());
    }

    void cleanupTestCase()
    {
        zr_serial_manager::uninstance();
    }

    // The list as Qt reads the kernel's sysfs (no udev database here), and
    // usb: names resolved against it.
    void port_list()
    {
        const QList<zr_port_info> ports = m->available_ports();
        for (const char* p : {"usb0", "usb1"}) {
            const QString node = vport::guest::node(QLatin1String(p));
            QVERIFY2(!node.isEmpty(), p);
            const zr_port_info* found = nullptr;
            for (const zr_port_info& info : ports)
                if (info.system_location == node)
                    found = &info;
            QVERIFY2(found, qPrintable(node + QStringLiteral(" not listed")));
            qInfo("%s: listed as %s (%s): ids %s %04x:%04x, serial \"%s\", description \"%s\", maker \"%s\"",
                  p, qPrintable(found->name), qPrintable(found->system_location), found->has_ids ? "known" : "unknown",
                  found->vendor_id, found->product_id, qPrintable(found->serial_number),
                  qPrintable(found->description), qPrintable(found->manufacturer));
            QVERIFY(found->has_ids);
            QCOMPARE(found->vendor_id, ftdi_vid);
            QCOMPARE(found->product_id, ftdi_pid);
            QCOMPARE(found->serial_number, serial_of(QLatin1String(p)));
        }

        // Two adapters with the same ids: only the serial number tells them apart.
        port_log any(m, QStringLiteral("usb:0403:6001"));
        tagSerialParam p = zr_test::make_param(QStringLiteral("usb:0403:6001"));
        QCOMPARE(m->open(p), -1);
        QVERIFY(!any.errors.isEmpty());
        qInfo("usb:0403:6001 with two adapters: %s", qPrintable(any.errors.first()));
        QVERIFY(any.errors.first().contains(base_name(vport::guest::node(QStringLiteral("usb0")))));
        QVERIFY(any.errors.first().contains(base_name(vport::guest::node(QStringLiteral("usb1")))));

        const QString name = usb_name(QStringLiteral("usb1"));
        port_log log(m, name);
        tty_end device(QStringLiteral("/dev/ttyS2"));
        QVERIFY2(device.ok(), qPrintable(device.error()));
        p = zr_test::make_param(name);
        QCOMPARE(m->open(p), 0);
        QVERIFY(wait_until([&] { return opened(log); }));
        CHECKED(check_flow(name, log, device, "by serial number"));
    }

    // The device streams; the adapter is pulled out in the middle.
    void unplug_mid_transfer_data()
    {
        QTest::addColumn<int>("raw_mode");
        QTest::newRow("raw") << 1;
        QTest::newRow("frames") << 0;
    }
    void unplug_mid_transfer()
    {
        QFETCH(int, raw_mode);
        const QString node = vport::guest::node(QStringLiteral("usb0"));
        const QString name = base_name(node);
        port_log log(m, name);
        tty_end device(QStringLiteral("/dev/ttyS1"));
        QVERIFY2(device.ok(), qPrintable(device.error()));
        device.drain();
        tagSerialParam p = zr_test::make_param(name, raw_mode);
        p.baud_rate = 115200;
        QCOMPARE(m->open(p), 0);
        QVERIFY(wait_until([&] { return opened(log); }));

        QByteArray stream;
        if (raw_mode) {
            stream = zr_test::pattern(1 << 20);
        } else {
            for (quint16 seq = 0; seq < 20000; ++seq)
                stream += frame_bytes(seq);
        }
        streaming_writer writer(device, stream, raw_mode ? 64 : 48);
        QVERIFY(wait_until([&] { return log.bytes.size() + 24 * log.frames.size() >= 4096; }));
        QString why;
        QVERIFY2(vport::guest::unplug(QStringLiteral("usb0"), &why), qPrintable(why));
        QVERIFY(wait_until([&] { return !log.lost.isEmpty(); }));
        writer.stop();
        QTest::qWait(500); // anything late would show now
        qInfo("%s: lost after %lld bytes / %lld frames of %lld written: \"%s\"; states %s", qPrintable(name),
              qint64(log.bytes.size()), qint64(log.frames.size()), qint64(writer.written()),
              qPrintable(log.lost.first()),
              qPrintable(QStringList([&] { QStringList s; for (int c : log.states) s << QString::number(c); return s; }()).join(QLatin1Char(','))));
        QCOMPARE(log.lost.size(), 1);
        // The driver hangs the terminal up before it takes the node away.
        QVERIFY2(log.lost.first() == QLatin1String("the device hung up")
                     || log.lost.first() == QLatin1String("the device was removed"),
                 qPrintable(log.lost.first()));
        QCOMPARE(log.bytes.size(), log.bytes_at_loss);
        QCOMPARE(log.frames.size(), log.frames_at_loss);
        QVERIFY(m->stats(name).losses >= 1);
        if (raw_mode) {
            QVERIFY(log.bytes.size() > 0);
            QVERIFY2(log.bytes == stream.left(log.bytes.size()), "bytes before the loss out of order or changed");
        } else {
            QVERIFY(log.frames.size() > 0);
            for (int i = 0; i < log.frames.size(); ++i) {
                ZrSerialFrame f;
                memcpy(&f, log.frames.at(i).constData(), sizeof f);
                QCOMPARE(int(f.data[0]), i);
                QCOMPARE(int(f.data[1]), int(quint16(~i)));
            }
        }
    }

    // With auto-reconnect a usb: name follows the adapter to its new node,
    // taken while the old one is still held; a plain name waits for its own.
    void replug_under_new_node_data()
    {
        QTest::addColumn<bool>("by_usb_id");
        QTest::newRow("usb: name") << true;
        QTest::newRow("plain name") << false;
    }
    void replug_under_new_node()
    {
        QFETCH(bool, by_usb_id);
        // Replugged with nothing held, the adapter takes the lowest free
        // number, which it gets back at the end.
        QString why;
        QVERIFY2(vport::guest::unplug(QStringLiteral("usb0"), &why), qPrintable(why));
        QVERIFY2(vport::guest::plug(QStringLiteral("usb0"), QString(), &why), qPrintable(why));
        QTest::qWait(500); // the hot-plug watch takes that in before the test's own unplug
        const QString old_node = vport::guest::node(QStringLiteral("usb0"));
        const QString name = by_usb_id ? usb_name(QStringLiteral("usb0")) : base_name(old_node);
        port_log log(m, name);
        tty_end device(QStringLiteral("/dev/ttyS1"));
        QVERIFY2(device.ok(), qPrintable(device.error()));
        device.drain();
        m->set_auto_reconnect(name, true);
        tagSerialParam p = zr_test::make_param(name);
        QCOMPARE(m->open(p), 0);
        QVERIFY(wait_until([&] { return opened(log); }));

        auto held = std::make_unique<tty_end>(old_node); // keeps the old node's number taken
        QVERIFY2(held->ok(), qPrintable(held->error()));
        QVERIFY2(vport::guest::unplug(QStringLiteral("usb0"), &why), qPrintable(why));
        QVERIFY(wait_until([&] { return !log.lost.isEmpty(); }));
        const bool removed = wait_until([&] { return log.removed.contains(base_name(old_node)); }, 5000);
        qInfo("%s: port_removed for %s; listed now: %s", qPrintable(name), qPrintable(log.removed.join(QLatin1Char(','))),
              qPrintable([&] { QStringList l; for (const zr_port_info& i : m->available_ports()) l << i.name; return l.join(QLatin1Char(',')); }()));
        QVERIFY(removed);
        char c;
        const ssize_t r = ::read(held->fd(), &c, 1);
        qInfo("%s: lost \"%s\"; a read on the held descriptor gives %zd (%s)", qPrintable(name),
              qPrintable(log.lost.first()), r, r < 0 ? strerror(errno) : "end of file");

        QVERIFY2(vport::guest::plug(QStringLiteral("usb0"), QString(), &why), qPrintable(why));
        const QString new_node = vport::guest::node(QStringLiteral("usb0"));
        qInfo("%s: the adapter came back as %s while %s was held", qPrintable(name), qPrintable(new_node),
              qPrintable(old_node));
        QVERIFY(new_node != old_node);
        QVERIFY(wait_until([&] { return log.added.contains(base_name(new_node)); }));
        if (by_usb_id) {
            QVERIFY(wait_until([&] { return log.restored == 1; }));
            CHECKED(check_flow(name, log, device, "after the replug"));
            return;
        }
        // The plain name's node is not listed again while it is held.
        QTest::qWait(2000);
        QCOMPARE(log.restored, 0);
        QVERIFY(!m->stats(name).open);
        qInfo("%s: waits while another node serves its adapter: \"%s\"", qPrintable(name),
              qPrintable(m->stats(name).last_error));
        held.reset();
        QVERIFY2(vport::guest::unplug(QStringLiteral("usb0"), &why), qPrintable(why));
        QVERIFY2(vport::guest::plug(QStringLiteral("usb0"), QString(), &why), qPrintable(why));
        QCOMPARE(vport::guest::node(QStringLiteral("usb0")), old_node);
        QVERIFY(wait_until([&] { return log.restored == 1; }));
        CHECKED(check_flow(name, log, device, "its own node again"));
    }

    // The adapter pulled and plugged as fast as QEMU will, ending plugged:
    // the port is restored and data flows.
    void replug_storm()
    {
        const int cycles = qEnvironmentVariableIsSet("ZR_GUEST_STORM_CYCLES")
                               ? qEnvironmentVariableIntValue("ZR_GUEST_STORM_CYCLES") : 50;
        const QString name = usb_name(QStringLiteral("usb1"));
        port_log log(m, name);
        tty_end device(QStringLiteral("/dev/ttyS2"));
        QVERIFY2(device.ok(), qPrintable(device.error()));
        m->set_auto_reconnect(name, true);
        tagSerialParam p = zr_test::make_param(name);
        QCOMPARE(m->open(p), 0);
        QVERIFY(wait_until([&] { return opened(log); }));
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < cycles; ++i) {
            QString why;
            QVERIFY2(vport::guest::unplug(QStringLiteral("usb1"), &why), qPrintable(why));
            QCoreApplication::processEvents();
            QVERIFY2(vport::guest::plug(QStringLiteral("usb1"), QString(), &why), qPrintable(why));
            QCoreApplication::processEvents();
        }
        const qint64 storm_ms = t.elapsed();
        QVERIFY(wait_until([&] { return m->stats(name).open && log.restored >= 1 && log.restored == log.lost.size(); }));
        qInfo("%s: %d replugs in %lld ms: %d losses, %d restores, %d removed and %d added events, reopens %u",
              qPrintable(name), cycles, storm_ms, int(log.lost.size()), log.restored, int(log.removed.size()),
              int(log.added.size()), m->stats(name).reopens);
        QVERIFY(log.lost.size() >= 1);
        QVERIFY(log.lost.size() <= cycles);
        device.drain();
        CHECKED(check_flow(name, log, device, "after the storm"));
    }
};

QTEST_GUILESS_MAIN(test_guest_usb)
#include "test_guest_usb.moc"
