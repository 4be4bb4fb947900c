// SPDX-License-Identifier: MIT
// Ports opened, replaced, closed and lost over and over, and hosts that exit
// with ports open.
#include "zr_port_fixture.h"
#include "zr_test_support.h"

#include <QProcess>
#include <QSerialPort>
#include <QtTest>

#include <cstring>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zr_test;
using manager_singleton = zr_singleton<zr_serial_manager>;

namespace {

constexpr int timeout_ms = 30000;
// A child's release that waited for threads it does not have took 10 s;
// the child also opens a port of its own, which takes milliseconds.
constexpr int child_release_ms = 8000;
const char* const child_host_flag = "--child-host";

QByteArray one_frame()
{
    const quint16 words[8] = {0x0000, 0x0101, 0x0202, 0x0303, 0x0404, 0x0505, 0x0606, 0x0707};
    return frame_line(0x42, words);
}

// A host that opens ports, lets data flow both ways and leaves at once.
int run_child_host(int argc, char** argv)
{
    vport::enter_sandbox();
    QCoreApplication app(argc, argv);
    auto raw = vport::plug("ttyUSB0");
    auto frames = vport::plug("ttyUSB1");
    if (!raw || !frames)
        return 3;
    zr_serial_manager* manager = manager_singleton::instance();
    int opened = 0;
    QObject::connect(manager, &zr_serial_manager::signal_state_changed,
                     [&](const QString&, SerialErrorType err) { opened += err == SerialNoError; });
    tagSerialParam raw_param = make_param("ttyUSB0", 1);
    tagSerialParam frame_param = make_param("ttyUSB1", 0);
    manager->open(raw_param);
    manager->open(frame_param, [](const QString&, QSharedPointer<QByteArray>) {});
    QDeadlineTimer deadline(timeout_ms);
    while (opened < 2 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    for (int i = 0; i < 50; ++i) {
        raw->write(pattern(1024, uint(i)), 1000);
        frames->write(one_frame().repeated(40), 1000);
        manager->on_data_send("ttyUSB0", QSharedPointer<QByteArray>::create(pattern(512, uint(i))));
        manager->on_data_send("ttyUSB1", QSharedPointer<ZrSerialFrame>::create());
        if (i % 10 == 0)
            QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    manager_singleton::uninstance();
    raw->unplug();
    frames->unplug();
    return 0;
}

} // namespace

class test_lifecycle : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void close_then_open_cycles_data();
    void close_then_open_cycles();
    void reopen_without_waiting_data();
    void reopen_without_waiting();
    void lost_device_leaves_channel_idle();
    void host_exits_with_ports_open();
    void forked_child_releases_at_once();

private:
    zr_serial_manager* m_manager = nullptr;
    std::unique_ptr<state_log> m_states;
};

void test_lifecycle::init()
{
    m_manager = manager_singleton::instance();
    m_states.reset(new state_log(m_manager));
}

void test_lifecycle::cleanup()
{
    m_states.reset();
    manager_singleton::uninstance();
}

void test_lifecycle::close_then_open_cycles_data()
{
    QTest::addColumn<int>("raw_mode");
    QTest::newRow("raw") << 1;
    QTest::newRow("frame") << 0;
}

void test_lifecycle::close_then_open_cycles()
{
    VPORT_REQUIRE();
    QFETCH(int, raw_mode);
    auto device = vport::plug("ttyUSB0");
    QVERIFY(device);
    constexpr int cycles = 300;
    for (int i = 1; i <= cycles; ++i) {
        tagSerialParam param = make_param("ttyUSB0", raw_mode);
        QCOMPARE(m_manager->open(param), 0);
        // The previous channel may still hold the line; the new one waits for it.
        QTRY_COMPARE_WITH_TIMEOUT(m_states->count("ttyUSB0", SerialNoError), i, timeout_ms);
        QCOMPARE(m_manager->close("ttyUSB0"), 0);
    }
    QCOMPARE(m_states->count("ttyUSB0", SerialOpenFailed), 0);
    QCOMPARE(m_states->count("ttyUSB0", SerialClosed), cycles);
    qInfo("%d close/open cycles, every open succeeded", cycles);
}

void test_lifecycle::reopen_without_waiting_data()
{
    close_then_open_cycles_data();
}

void test_lifecycle::reopen_without_waiting()
{
    VPORT_REQUIRE();
    QFETCH(int, raw_mode);
    auto device = vport::plug("ttyUSB0");
    QVERIFY(device);
    data_log data(m_manager);
    constexpr int reopens = 100;
    for (int i = 0; i < reopens; ++i) {
        tagSerialParam param = make_param("ttyUSB0", raw_mode);
        QCOMPARE(m_manager->open(param), 0);
    }
    // Only the last channel is heard from; the ones it replaced open and close
    // in their turn, and the last one waits for them to let go of the line.
    QTRY_COMPARE_WITH_TIMEOUT(m_states->count("ttyUSB0", SerialNoError), 1, 120000);
    QTest::qWait(300);
    QCOMPARE(m_states->count("ttyUSB0", SerialNoError), 1);
    QCOMPARE(m_states->count("ttyUSB0", SerialOpenFailed), 0);
    QCOMPARE(m_manager->getcomNames(), QStringList{"ttyUSB0"});
    if (raw_mode) {
        QVERIFY(device->write("after"));
        QTRY_COMPARE_WITH_TIMEOUT(data.bytes(), QByteArray("after"), timeout_ms);
    }
}

void test_lifecycle::lost_device_leaves_channel_idle()
{
    VPORT_REQUIRE();
    for (int mode : {1, 0}) {
        auto device = vport::plug("ttyUSB0");
        QVERIFY(device);
        tagSerialParam param = make_param("ttyUSB0", mode);
        QCOMPARE(m_manager->open(param), 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_states->codes("ttyUSB0").value(0, -1), int(SerialNoError), timeout_ms);
        QVERIFY(device->write(pattern(4096)));
        m_manager->on_data_send("ttyUSB0", QSharedPointer<QByteArray>::create(pattern(4096)));
        device->unplug();

        // A hung-up terminal keeps reporting errors while open; the channel
        // must not spin on them. A spin burns a whole core; idle is near zero.
        QTest::qWait(300);
        const double cpu_before = process_cpu_seconds();
        QTest::qWait(1500);
        const double cpu_used = process_cpu_seconds() - cpu_before;
        qInfo("mode %d: %.3f s CPU in 1.5 s after the device went away", mode, cpu_used);
        QVERIFY2(cpu_used < 0.75, qPrintable(QString("CPU %1 s").arg(cpu_used)));

        QCOMPARE(m_manager->close("ttyUSB0"), 0);
        m_states->clear();
        auto back = vport::plug("ttyUSB0");
        QVERIFY(back);
        QCOMPARE(zr_test::open_failure(m_manager, param, nullptr, timeout_ms), QString());
        QCOMPARE(m_states->codes("ttyUSB0"), QList<int>{SerialNoError});
        QVERIFY(m_manager->on_data_send("ttyUSB0", QSharedPointer<QByteArray>::create(one_frame())));
        if (mode)
            QCOMPARE(back->read_exact(24, timeout_ms), one_frame());
        QCOMPARE(m_manager->close("ttyUSB0"), 0);
        m_states->clear();
    }
}

void test_lifecycle::host_exits_with_ports_open()
{
    VPORT_REQUIRE();
    constexpr int runs = 20;
    for (int i = 0; i < runs; ++i) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), {child_host_flag});
        QVERIFY(child.waitForStarted(timeout_ms));
        QVERIFY2(child.waitForFinished(60000), "host did not exit");
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
    }
    qInfo("%d hosts exited cleanly with ports open and data flowing", runs);
}

// In a forked child, after the copy is released: a new manager opens a port
// on threads of the child's own, and carries data through it.
[[maybe_unused]] bool child_uses_a_manager_of_its_own()
{
    zr_serial_manager* manager = manager_singleton::instance();
    QByteArray received;
    QObject::connect(manager, QOverload<const QString&, QSharedPointer<QByteArray>>::of(&zr_serial_manager::signal_data_recv),
                     [&](const QString&, QSharedPointer<QByteArray> block) { received += *block; });
    tagSerialParam param = make_param("loop://forked", 1);
    if (manager->open(param) != 0)
        return false;
    manager->on_data_send("loop://forked", QSharedPointer<QByteArray>::create("in the child"));
    QElapsedTimer clock;
    clock.start();
    while (received != "in the child" && clock.elapsed() < timeout_ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const bool ok = received == "in the child";
    manager_singleton::uninstance();
    return ok;
}

// A child forked while ports are open holds only a copy of the manager; its
// threads live in the parent. Releasing it in the child returns at once and
// leaves the parent's ports working; the child may then make a manager of
// its own.
void test_lifecycle::forked_child_releases_at_once()
{
    VPORT_REQUIRE();
    auto device = vport::plug("ttyUSB0");
    QVERIFY(device);
    data_log data(m_manager);
    QString why;
    QVERIFY2(open_port(m_manager, make_param("ttyUSB0", 1), &why, nullptr, timeout_ms), qPrintable(why));
    QCOMPARE(m_states->codes("ttyUSB0"), QList<int>{SerialNoError});

    QElapsedTimer clock;
    clock.start();
    const pid_t pid = ::fork();
    QVERIFY(pid >= 0);
    if (pid == 0) {
        manager_singleton::uninstance();
        manager_singleton::uninstance(); // nothing left: harmless
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer cannot start threads in a child of a threaded process.
        ::_exit(0);
#else
        ::_exit(child_uses_a_manager_of_its_own() ? 0 : 1);
#endif
    }
    int status = 0;
    pid_t ended = 0;
    QDeadlineTimer deadline(child_release_ms);
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && !deadline.hasExpired())
        QThread::msleep(2);
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    qInfo("the forked child released the manager and ended %lld ms after the fork", clock.elapsed());
    QVERIFY2(ended == pid, "the child was still releasing the manager");
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);

    // The parent's port is untouched.
    QVERIFY(device->write("to the parent"));
    QTRY_COMPARE_WITH_TIMEOUT(data.bytes(), QByteArray("to the parent"), timeout_ms);
    QVERIFY(m_manager->on_data_send("ttyUSB0", QSharedPointer<QByteArray>::create("from the parent")));
    QCOMPARE(device->read_exact(15, timeout_ms), QByteArray("from the parent"));
    QCOMPARE(m_manager->close("ttyUSB0"), 0);
}

int main(int argc, char** argv)
{
    if (argc > 1 && qstrcmp(argv[1], child_host_flag) == 0)
        return run_child_host(argc, argv);
    vport::enter_sandbox();
    QCoreApplication app(argc, argv);
    test_lifecycle tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_lifecycle.moc"
