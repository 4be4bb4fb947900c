// SPDX-License-Identifier: MIT
// Captures played back as the device: the rig's playback against a host on
// a virtual port, and zrserial-replay run as a program on a pseudo-terminal.
#include "vport_playback.h"
#include "zr_test_support.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int wait_ms = 20000;

// The host's side: every block it receives, as received.
class host : public QObject
{
public:
    // The connection is tied to this object and ends with it. The port name is ignored, so blocks
    // from any port of the manager are collected; the tests keep one port open at a time.
    explicit host(zr_serial_manager* manager)
        : m_manager(manager)
    {
        connect(manager, QOverload<const QString&, QSharedPointer<QByteArray>>::of(&zr_serial_manager::signal_data_recv),
                this, [this](const QString&, QSharedPointer<QByteArray> data) { blocks << *data; });
    }
    // Returns true once the port reports SerialNoError, and false when the open is refused or
    // nothing comes within wait_ms.
    bool open(const QString& name)
    {
        // Created before the open so that an early state report is not missed.
        zr_test::state_log states(m_manager);
        tagSerialParam param = zr_test::make_param(name);
        if (m_manager->open(param) != 0)
            return false;
        return QTest::qWaitFor([&] { return states.count(name, SerialNoError) == 1; }, wait_ms);
    }
    // For checks that do not care how the data was divided; blocks keeps the division.
    QByteArray bytes() const { return blocks.join(); }
    QList<QByteArray> blocks;

private:
    zr_serial_manager* m_manager;
};

// Builds a capture in memory. The first character of each entry gives the direction and is then
// dropped: ">ask" becomes a sent record holding "ask", and anything without '>' counts as
// received.
QByteArray capture_file(const std::vector<std::pair<int, QByteArray>>& timed_events)
{
    // (milliseconds from the start, event 1 sent or 2 received, bytes)
    QByteArray file = zr_pcap::file_header();
    // In microseconds, hence the factor 1000 on the milliseconds below: an event at 10 lies 10000
    // after the start. The cast to qint64 comes before the multiplication, which would overflow an
    // int beyond about 2147 seconds.
    const qint64 start = 1700000000000000;
    for (const auto& e : timed_events) {
        const zr_pcap::event what = e.second.startsWith('>') ? zr_pcap::data_sent : zr_pcap::data_received;
        file += zr_pcap::record(start + qint64(e.first) * 1000, what, 0, e.second.mid(1));
    }
    return file;
}

} // namespace

// The first two tests call play_capture() inside this process, the others start the replay program
// and judge it by its exit code and messages. Each test runs with its own manager, made in init()
// and dropped in cleanup(), while m_dir lasts for the whole run and holds the capture files.
class test_replay : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void capture_played_to_a_host();
    void closed_host_end_ends_the_playback();
    void tool_compares_what_the_host_sends_data();
    void tool_compares_what_the_host_sends();
    void tool_refuses_a_bad_file_data();
    void tool_refuses_a_bad_file();

private:
    zr_serial_manager* m_manager = nullptr;
    QTemporaryDir m_dir;
};

void test_replay::init()
{
    m_manager = zr_singleton<zr_serial_manager>::instance();
}

void test_replay::cleanup()
{
    zr_singleton<zr_serial_manager>::uninstance();
}

void test_replay::capture_played_to_a_host()
{
    VPORT_REQUIRE();
    // A capture made through the library, of a device this test plays.
    const QString path = m_dir.filePath(QStringLiteral("session.pcap"));
    const QList<QByteArray> answers = {"first answer", "second answer", "third"};
    {
        // The block ends the first device and its host before the replay begins, so nothing but
        // the capture file passes from one half to the other.
        auto device = vport::plug(QStringLiteral("ttyUSB0"));
        QVERIFY(device);
        host recorder(m_manager);
        QVERIFY(recorder.open(device->name()));
        QVERIFY(m_manager->start_capture(device->name(), path));
        // Each step waits for the one before to arrive, which fixes the order in the capture: ask
        // 1, two answers, ask 2, the third answer. Without the waits a question and an answer
        // could swap places.
        QVERIFY(m_manager->on_data_send(device->name(), QSharedPointer<QByteArray>::create("ask 1")));
        QCOMPARE(device->read_exact(5, wait_ms), QByteArray("ask 1"));
        QVERIFY(device->write(answers[0]));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.blocks.size(), 1, wait_ms);
        QTest::qWait(300); // a pause the replay keeps
        QVERIFY(device->write(answers[1]));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.blocks.size(), 2, wait_ms);
        QVERIFY(m_manager->on_data_send(device->name(), QSharedPointer<QByteArray>::create("ask 2")));
        QCOMPARE(device->read_exact(5, wait_ms), QByteArray("ask 2"));
        QVERIFY(device->write(answers[2]));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.blocks.size(), 3, wait_ms);
        QCOMPARE(m_manager->close(device->name()), 0);
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const zr_pcap::read_result capture = zr_pcap::read_file(file.readAll());
    QVERIFY2(capture.ok, qPrintable(capture.error));

    // Played back as the device of another port, to a host that asks the same.
    auto device = vport::plug(QStringLiteral("ttyUSB1"));
    QVERIFY(device);
    vport::playback_options options;
    // Has the playback compare what the host sends with the sent records of the capture.
    options.expect = true;
    vport::playback_result result;
    std::atomic<bool> stop{false};
    // The playback waits for the host's questions, so it needs a thread of its own while this one
    // plays the host. The thread writes result, which may be read only after join().
    std::thread player([&] { result = vport::play_capture(device->fd(), capture.records, options, &stop); });
    host replayed(m_manager);
    // The player is stopped before any check can leave this function.
    const bool opened = replayed.open(device->name());
    // The chain stops at the first failure. "ask 2" is sent only after two answers have come, just
    // as in the recording.
    const bool answered = opened
        && m_manager->on_data_send(device->name(), QSharedPointer<QByteArray>::create("ask 1"))
        && QTest::qWaitFor([&] { return replayed.blocks.size() >= 2; }, wait_ms)
        && m_manager->on_data_send(device->name(), QSharedPointer<QByteArray>::create("ask 2"))
        && QTest::qWaitFor([&] { return replayed.blocks.size() >= 3; }, wait_ms);
    // After a good run the player finishes by itself; otherwise the flag ends its wait, so that
    // join() returns.
    stop = !answered;
    // Must precede the checks: a failing one returns from the function, and destroying a thread
    // that was not joined ends the whole program.
    player.join();
    QVERIFY(opened);
    // Compares blocks and not joined bytes, so answers that ran together would fail here.
    QCOMPARE(replayed.blocks, answers);
    QVERIFY2(result.ok, qPrintable(result.error));
    // "ask 1" and "ask 2" are 5 bytes each.
    QCOMPARE(result.host_bytes, qint64(10));
}

void test_replay::closed_host_end_ends_the_playback()
{
    // A socket pair stands in for the port, so neither a manager nor a virtual device is needed.
    // One end is closed before the playback starts.
    int ends[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ::close(ends[1]);
    // The question comes first, so the playback has to wait for input and meets the closed end
    // there.
    QByteArray file = capture_file({{0, ">ask"}, {10, "<answer"}});
    const zr_pcap::read_result capture = zr_pcap::read_file(file);
    QVERIFY(capture.ok);
    vport::playback_options options;
    options.wait_ms = 30000; // the host's time to ask: a closed end does not get it
    const vport::playback_result result = vport::play_capture(ends[0], capture.records, options);
    ::close(ends[0]);
    QVERIFY(!result.ok);
    QVERIFY2(result.error.contains(QStringLiteral("closed")), qPrintable(result.error));
    // Playback stops at the missing question, so "answer" is never counted as played.
    QCOMPARE(result.played, qint64(0));
}

void test_replay::tool_compares_what_the_host_sends_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QString>("said");
    // The 5 played bytes are "world", the 5 sent ones "hello". In the next row "hallo" differs at
    // offset 1, where 'e' is 0x65 and 'a' is 0x61.
    QTest::newRow("the same") << QByteArray("hello") << 0 << QStringLiteral("played 5 bytes; the host sent 5");
    QTest::newRow("one byte changed")
        << QByteArray("hallo") << 1 << QStringLiteral("at offset 1 of the sent bytes the capture has 0x65, the host sent 0x61");
}

void test_replay::tool_compares_what_the_host_sends()
{
    VPORT_REQUIRE(); // the tool's terminal is in this test's private /dev
    QFETCH(QByteArray, sent);
    QFETCH(int, exit_code);
    QFETCH(QString, said);
    const QString path = m_dir.filePath(QStringLiteral("hello.pcap"));
    {
        // The block closes the file, and so writes it out, before the tool opens it.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(capture_file({{0, ">hello"}, {40, "<world"}}));
    }
    QProcess tool;
    tool.start(QStringLiteral(ZRSERIAL_REPLAY_PROGRAM), {path, QStringLiteral("--expect"), QStringLiteral("--speed"),
                                                          QStringLiteral("2")});
    // The tool's first output line is the terminal's path, which the host needs before it can open
    // anything.
    QVERIFY(tool.waitForReadyRead(wait_ms));
    const QString terminal = QString::fromLocal8Bit(tool.readLine()).trimmed();
    QVERIFY2(terminal.startsWith(QStringLiteral("/dev/pts/")), qPrintable(terminal));
    host user(m_manager);
    QVERIFY(user.open(terminal));
    QVERIFY(m_manager->on_data_send(terminal, QSharedPointer<QByteArray>::create(sent)));
    // Waits with the event loop running, so the manager's signals are still handled while the tool
    // finishes; waitForFinished() would block them.
    QVERIFY(QTest::qWaitFor([&] { return tool.state() == QProcess::NotRunning; }, wait_ms));
    const QString err = QString::fromLocal8Bit(tool.readAllStandardError());
    QCOMPARE(tool.exitCode(), exit_code);
    QVERIFY2(err.contains(said), qPrintable(err));
    // Only a matching run goes on to the answer, so "world" is expected in that row alone.
    if (exit_code == 0)
        QTRY_COMPARE_WITH_TIMEOUT(user.bytes(), QByteArray("world"), wait_ms);
}

void test_replay::tool_refuses_a_bad_file_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("said");
    QTest::newRow("not pcap") << QByteArray("hello, this is text\n") << QStringLiteral("offset 0: not a pcap file");
    const QByteArray whole = capture_file({{0, ">hello"}, {10, "<world"}});
    // The second record starts at 24 bytes of file header + 16 of record header + 12 + 5 of data =
    // 57. The message names the start of the damaged record, not the place of the cut.
    QTest::newRow("cut short") << whole.left(whole.size() - 2) << QStringLiteral("offset 57: cut short in a record");
    QByteArray other_link = whole;
    other_link[20] = 1; // Ethernet
    QTest::newRow("other link type") << other_link << QStringLiteral("offset 20: link type 1 is not 250");
    // A record claiming 1 MiB and one byte, whole in the file: refused by its length alone.
    QByteArray huge = zr_pcap::file_header();
    // The record adds 12 bytes of its own to the data, so 1048565 bytes of 'x' give a length of
    // 1048577, one over 1 MiB. It sits right after the 24-byte file header.
    huge += zr_pcap::record(1700000000000000, zr_pcap::data_received, 0, QByteArray((1 << 20) + 1 - 12, 'x'));
    QTest::newRow("record over 1 MiB") << huge << QStringLiteral("offset 24: record of 1048577 bytes, over the limit");
}

void test_replay::tool_refuses_a_bad_file()
{
    QFETCH(QByteArray, contents);
    QFETCH(QString, said);
    const QString path = m_dir.filePath(QStringLiteral("bad.pcap"));
    {
        QFile file(path);
        // The rows share one path, so the contents of the row before must be cut away.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(contents);
    }
    QProcess tool;
    tool.start(QStringLiteral(ZRSERIAL_REPLAY_PROGRAM), {path});
    QVERIFY(tool.waitForFinished(wait_ms));
    // 3 marks a file that cannot be played, distinct from the 1 for a host that sent something
    // else.
    QCOMPARE(tool.exitCode(), 3);
    QVERIFY(tool.readAllStandardOutput().isEmpty()); // no terminal made, nothing played
    const QString err = QString::fromLocal8Bit(tool.readAllStandardError());
    QVERIFY2(err.contains(said), qPrintable(err));
}

VPORT_TEST_MAIN(test_replay)
#include "test_replay.moc"
