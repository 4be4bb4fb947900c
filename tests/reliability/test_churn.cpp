// SPDX-License-Identifier: MIT
// Ports opened, used both ways and closed over and over, several at once,
// in both modes, with and without a callback. Afterwards the process must
// hold as many threads and descriptors as before: nothing piles up.
#include "reliability_support.h"
#include "zr_test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QtTest>

#include <memory>
#include <vector>

using namespace zr_reliability;

namespace {

constexpr int port_count = 4;

struct port_state
{
    QString name;
    std::unique_ptr<vport::device> device;
    qint64 received = 0; // bytes, or 24 per frame
};

int cycles_wanted()
{
    bool ok = false;
    const int cycles = qEnvironmentVariableIntValue("ZR_CHURN_CYCLES", &ok);
    return ok && cycles > 0 ? cycles : 1000;
}

} // namespace

class test_churn : public QObject
{
    Q_OBJECT

private slots:
    void init() { VPORT_REQUIRE(); }
    void cleanup() { zr_singleton<zr_serial_manager>::uninstance(); }

    void open_use_close_cycles();
};

void test_churn::open_use_close_cycles()
{
    std::vector<port_state> ports(port_count);
    for (int i = 0; i < port_count; ++i) {
        ports[i].name = QStringLiteral("ttyUSB%1").arg(i);
        ports[i].device = vport::plug(ports[i].name);
        QVERIFY(ports[i].device);
    }
    auto find = [&](const QString& name) -> port_state& {
        for (auto& p : ports) {
            if (p.name == name)
                return p;
        }
        return ports[0];
    };

    const int threads_at_start = thread_count();
    const int fds_at_start = fd_count();
    auto* manager = zr_singleton<zr_serial_manager>::instance();
    const int fds_with_manager = fd_count(); // its watch on the port list holds one
    zr_test::state_log log(manager);
    connect(manager, QOverload<const QString&, QSharedPointer<QByteArray>>::of(&zr_serial_manager::signal_data_recv),
            this, [&](const QString& sn, QSharedPointer<QByteArray> block) { find(sn).received += block->size(); });
    connect(manager, QOverload<const QString&, QSharedPointer<ZrSerialFrame>>::of(&zr_serial_manager::signal_data_recv),
            this, [&](const QString& sn, QSharedPointer<ZrSerialFrame>) { find(sn).received += 24; });
    auto callback = [&](const QString& sn, QSharedPointer<QByteArray> block) { find(sn).received += block->size(); };

    const int cycles = cycles_wanted();
    qint64 bytes_in = 0;
    qint64 bytes_out = 0;
    QElapsedTimer clock;
    clock.start();
    for (int cycle = 0; cycle < cycles; ++cycle) {
        log.clear();
        // Each port goes through every combination of mode and route in turn.
        for (int i = 0; i < port_count; ++i) {
            const int kind = (cycle + i) % 4;
            tagSerialParam param = zr_test::make_param(ports[i].name, kind & 1 ? 1 : 0);
            ports[i].received = 0;
            const int result = kind & 2 ? manager->open(param, callback) : manager->open(param);
            QCOMPARE(result, 0);
        }
        for (auto& p : ports) {
            wait_until([&] { return !log.codes(p.name).isEmpty(); }, 20000);
            QCOMPARE(log.codes(p.name), QList<int>{SerialNoError});
        }

        for (int i = 0; i < port_count; ++i) {
            const int kind = (cycle + i) % 4;
            const bool raw = kind & 1;
            // From the device: a block, or two frames (which a callback gets as their bytes).
            const QByteArray in = raw ? zr_test::pattern(64 + cycle % 200, quint32(cycle))
                                      : frame_bytes(quint8(cycle), quint16(i)) + frame_bytes(quint8(i), quint16(cycle));
            QVERIFY(ports[i].device->write(in));
            bytes_in += in.size();
            // From the host: a block, or a frame.
            if (raw)
                QVERIFY(manager->on_data_send(ports[i].name, QSharedPointer<QByteArray>::create(in)));
            else
                QVERIFY(manager->on_data_send(ports[i].name, frame_record(quint8(cycle), quint16(i))));
        }
        for (int i = 0; i < port_count; ++i) {
            const int kind = (cycle + i) % 4;
            const bool raw = kind & 1;
            const qint64 expected_in = raw ? 64 + cycle % 200 : 48;
            wait_until([&] { return ports[i].received >= expected_in; }, 20000);
            QCOMPARE(ports[i].received, expected_in);
            const QByteArray out = raw ? zr_test::pattern(64 + cycle % 200, quint32(cycle))
                                       : frame_bytes(quint8(cycle), quint16(i));
            QCOMPARE(ports[i].device->read_exact(out.size(), 20000), out);
            bytes_out += out.size();
        }
        for (auto& p : ports)
            QCOMPARE(manager->close(p.name), 0);
    }
    const double seconds = clock.elapsed() / 1000.0;
    qInfo("%d cycles on %d ports (%d opens) in %.1f s: %lld bytes from the devices, %lld to them",
          cycles, port_count, cycles * port_count, seconds, bytes_in, bytes_out);

    // Stopped channels end on their threads a little later, and the threads with them.
    QTRY_COMPARE_WITH_TIMEOUT(thread_count(), threads_at_start, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(fd_count(), fds_with_manager, 30000);
    qInfo("threads %d, descriptors %d: as at the start", thread_count(), fd_count());

    zr_singleton<zr_serial_manager>::uninstance();
    QCOMPARE(thread_count(), threads_at_start);
    QCOMPARE(fd_count(), fds_at_start);
}

VPORT_TEST_MAIN(test_churn)
#include "test_churn.moc"
