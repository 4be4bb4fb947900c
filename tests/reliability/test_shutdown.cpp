// SPDX-License-Identifier: MIT
// A host that releases the manager while its ports are open and busy and
// then leaves at once, without running its event loop again. The test runs
// itself as that host (--child-host) over and over, on ports it plays the
// devices of: every run must end promptly and cleanly (sanitizers included:
// the host inherits their options), and the next run must open the ports
// again, so nothing the last one left behind may stand in the way.
#include "object_census.h"
#include "reliability_support.h"
#include "zr_test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

using namespace zr_reliability;

namespace {

constexpr int port_count = 4;
const char* const child_flag = "--child-host";

enum child_result {
    child_ok = 0,
    child_open_failed = 10,
    child_no_report = 11,
    child_bad_args = 12,
    child_objects_left = 13,
};

QString port_name(int i)
{
    return QStringLiteral("ttyUSB%1").arg(i);
}

// Lock files of our ports wherever a serial library may put them.
QStringList lock_files()
{
    QStringList found;
    for (const char* dir : {"/run/lock", "/var/lock", "/tmp"}) {
        const QDir d(QString::fromLatin1(dir));
        for (const QString& entry : d.entryList({QStringLiteral("LCK..ttyUSB*")}, QDir::Files | QDir::System))
            found << QFileInfo(d.filePath(entry)).canonicalFilePath();
    }
    found.removeDuplicates();
    return found;
}

// The host. Opens every port (raw, frame, raw with a callback, frame with a
// callback), sends to all of them every millisecond, runs for linger_ms once
// the ports have reported (or not even that long when wait_for_reports is
// off), then releases the manager and leaves: by returning from main, or by
// exit() with the application object still alive.
int child_host(int argc, char** argv)
{
    if (argc < 5)
        return child_bad_args;
    const int linger_ms = atoi(argv[2]);
    const bool wait_for_reports = atoi(argv[3]) != 0;
    const bool by_exit = atoi(argv[4]) != 0;

    QCoreApplication app(argc, argv);
    QTimer sender;
    // Everything the library makes from here on must be gone once it is released.
    object_census::start();
    auto* manager = zr_singleton<zr_serial_manager>::instance();
    int reports = 0;
    int failures = 0;
    QObject::connect(manager, &zr_serial_manager::signal_state_changed, [&](const QString&, SerialErrorType err) {
        ++reports;
        if (err != SerialNoError)
            ++failures;
    });
    qint64 received = 0;
    QObject::connect(manager, QOverload<const QString&, QSharedPointer<QByteArray>>::of(&zr_serial_manager::signal_data_recv),
                     [&](const QString&, QSharedPointer<QByteArray> block) { received += block->size(); });
    QObject::connect(manager, QOverload<const QString&, QSharedPointer<ZrSerialFrame>>::of(&zr_serial_manager::signal_data_recv),
                     [&](const QString&, QSharedPointer<ZrSerialFrame>) { received += 24; });

    for (int i = 0; i < port_count; ++i) {
        tagSerialParam param = zr_test::make_param(port_name(i), i % 2);
        const int result = i >= 2 ? manager->open(param, [&](const QString&, QSharedPointer<QByteArray> block) {
            received += block->size();
        })
                                  : manager->open(param);
        if (result != 0)
            return child_open_failed;
    }
    int sends = 0;
    QObject::connect(&sender, &QTimer::timeout, [&] {
        ++sends;
        for (int i = 0; i < port_count; ++i) {
            if (i % 2)
                manager->on_data_send(port_name(i), QSharedPointer<QByteArray>::create(zr_test::pattern(256, quint32(sends))));
            else
                manager->on_data_send(port_name(i), frame_record(quint8(sends), quint16(i)));
        }
    });
    sender.start(1);

    if (wait_for_reports && !wait_until([&] { return reports >= port_count; }, 20000))
        return child_no_report;
    if (linger_ms > 0)
        QTest::qWait(linger_ms);
    int result = failures ? child_open_failed : child_ok;
    // Shows the parent that its look for lock files left behind is not idle.
    if (wait_for_reports)
        printf("locks held: %d\n", int(lock_files().size()));

    zr_singleton<zr_serial_manager>::uninstance();
    // The event loop does not run again: what is not gone now never goes.
    const QStringList left = object_census::survivors();
    if (!left.isEmpty()) {
        printf("objects left after uninstance(): %s\n", qPrintable(left.join(QLatin1Char(' '))));
        if (result == child_ok)
            result = child_objects_left;
    }
    fflush(stdout);
    if (by_exit)
        std::exit(result);
    return result;
}

// The devices: each streams to the host and drains what the host sends,
// whether or not a host has the port open at the moment.
class busy_devices
{
public:
    explicit busy_devices(std::vector<std::unique_ptr<vport::device>>& devices)
    {
        for (int i = 0; i < int(devices.size()); ++i) {
            vport::device* device = devices[i].get();
            m_threads.emplace_back([this, device, i] {
                QByteArray chunk;
                while (chunk.size() < 2048)
                    chunk += i % 2 ? zr_test::pattern(512, quint32(i)) : frame_bytes(quint8(i), quint16(chunk.size()));
                while (!m_stop) {
                    if (device->write(chunk, 5))
                        m_written += chunk.size();
                    m_read += device->read(1).size();
                }
            });
        }
    }
    ~busy_devices()
    {
        m_stop = true;
        for (auto& thread : m_threads)
            thread.join();
    }
    qint64 written() const { return m_written; }
    qint64 read() const { return m_read; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_written{0};
    std::atomic<qint64> m_read{0};
    std::vector<std::thread> m_threads;
};

int runs_wanted()
{
    bool ok = false;
    const int runs = qEnvironmentVariableIntValue("ZR_SHUTDOWN_RUNS", &ok);
    return ok && runs > 0 ? runs : 200;
}

} // namespace

class test_shutdown : public QObject
{
    Q_OBJECT

private slots:
    void init() { VPORT_REQUIRE(); }

    void host_exits_right_after_uninstance();
};

void test_shutdown::host_exits_right_after_uninstance()
{
    std::vector<std::unique_ptr<vport::device>> devices;
    for (int i = 0; i < port_count; ++i) {
        devices.push_back(vport::plug(port_name(i)));
        QVERIFY(devices.back());
    }
    busy_devices traffic(devices);

    const int runs = runs_wanted();
    int stale_locks = 0;
    int locks_held = 0;
    qint64 longest_ms = 0;
    QElapsedTimer clock;
    clock.start();
    for (int run = 0; run < runs; ++run) {
        // Leave at once after open() (ports not even reported yet), or after
        // the reports and some traffic; by returning from main or by exit().
        const int linger_ms = (run % 5) * 10;
        const bool wait_for_reports = run % 5 != 0;
        const bool by_exit = (run / 5) % 2;
        QProcess host;
        host.setProcessChannelMode(QProcess::MergedChannels);
        // The host shares this process's ports and lock directories; it must
        // not build a sandbox of its own.
        host.start(QCoreApplication::applicationFilePath(),
                   {QString::fromLatin1(child_flag), QString::number(linger_ms),
                    QString::number(wait_for_reports), QString::number(by_exit)});
        QVERIFY2(host.waitForStarted(30000), qPrintable(host.errorString()));
        QElapsedTimer run_clock;
        run_clock.start();
        const bool ended = host.waitForFinished(60000);
        longest_ms = qMax(longest_ms, run_clock.elapsed());
        if (!ended) {
            host.kill();
            host.waitForFinished(5000);
        }
        const QByteArray output = host.readAll();
        const QString what = QStringLiteral("run %1 (linger %2 ms, %3, %4): ")
                                 .arg(run).arg(linger_ms)
                                 .arg(wait_for_reports ? "after the reports" : "right after open")
                                 .arg(by_exit ? "exit()" : "return from main");
        QVERIFY2(ended, qPrintable(what + "the host hung\n" + QString::fromLocal8Bit(output)));
        QVERIFY2(host.exitStatus() == QProcess::NormalExit && host.exitCode() == child_ok,
                 qPrintable(what + QStringLiteral("exit status %1, code %2\n").arg(host.exitStatus()).arg(host.exitCode())
                            + QString::fromLocal8Bit(output)));
        const QRegularExpressionMatch held = QRegularExpression(QStringLiteral("locks held: (\\d+)"))
                                                 .match(QString::fromLocal8Bit(output));
        if (held.hasMatch())
            locks_held += held.captured(1).toInt();
        // A lock file left behind could name a live process by the next run.
        const QStringList left = lock_files();
        stale_locks += left.size();
        QVERIFY2(left.isEmpty(), qPrintable(what + "lock files left behind: " + left.join(QLatin1Char(' '))));
    }
    qInfo("%d host runs in %.1f s, longest %lld ms; devices wrote %lld bytes, read %lld; "
          "lock files held by the hosts %d, left behind %d",
          runs, clock.elapsed() / 1000.0, longest_ms, traffic.written(), traffic.read(), locks_held, stale_locks);
}

int main(int argc, char** argv)
{
    if (argc > 1 && qstrcmp(argv[1], child_flag) == 0)
        return child_host(argc, argv);
    vport::enter_sandbox();
    QCoreApplication app(argc, argv);
    test_shutdown tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "test_shutdown.moc"
