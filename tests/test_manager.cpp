// SPDX-License-Identifier: MIT
// The manager through its public API, with the test playing the device on
// virtual ports.
#include "zr_port_fixture.h"
#include "zr_test_support.h"

#include <QSerialPort>
#include <QtTest>

#include <cstring>

using namespace zr_test;
using manager_singleton = zr_singleton<zr_serial_manager>;

namespace {

// Both limits are upper bounds for polling waits, which end as soon as their condition holds, so
// large values cost time only when a test is about to fail.
constexpr int open_timeout_ms = 20000;
constexpr int data_timeout_ms = 30000;

// Each call makes a new QByteArray object under its own shared pointer, so two calls never hand
// the manager the same payload object.
QSharedPointer<QByteArray> block_of(const QByteArray& bytes)
{
    return QSharedPointer<QByteArray>::create(bytes);
}

} // namespace

// Every test starts with a fresh manager and an empty state log, so counts and whole-log
// comparisons cover that test alone. The test plugs its virtual devices as locals, opens ports
// through m_manager, and then checks three sides against each other: the state codes in m_states,
// the data the manager delivers, and the bytes seen at the device end. Those locals are destroyed
// when the test function returns, before cleanup() takes the manager down.
class test_manager : public QObject
{
    Q_OBJECT
private slots:
    // QtTest runs init() and cleanup() around every data row as well, not just around each test
    // function.
    void init();
    void cleanup();

    void open_of_unlisted_name_fails_data();
    void open_of_unlisted_name_fails();
    void open_of_present_port_reports_once();
    void open_leaves_host_record_alone();
    void port_held_elsewhere_fails_but_stays_registered();
    void reopen_replaces_channel_without_report();
    void reopen_after_unplug_unregisters();
    void close_of_unknown_name_reports_then_warns();
    void close_twice();
    void names_in_string_order();
    void any_nonzero_mode_is_raw_data();
    void any_nonzero_mode_is_raw();
    void megabyte_each_way_arrives_exactly();
    void frame_on_raw_port_is_dropped();
    void callback_takes_the_data_data();
    void callback_takes_the_data();
    void callback_outlives_open_without_one();
    void record_changes_after_open_do_nothing();
    void payload_is_shared_not_copied();
    void destruction_reports_nothing();

private:
    std::unique_ptr<vport::device> plug(const QString& name);
    void open_and_wait(const QString& name, int raw_mode = 1);

    // Borrowed from the singleton holder and never deleted here; valid from init() until
    // uninstance().
    zr_serial_manager* m_manager = nullptr;
    std::unique_ptr<state_log> m_states;
};

void test_manager::init()
{
    m_manager = manager_singleton::instance();
    m_states.reset(new state_log(m_manager));
}

void test_manager::cleanup()
{
    // The log goes first, while the manager it was built on still exists.
    m_states.reset();
    manager_singleton::uninstance();
    m_manager = nullptr;
}

// Returns null after a warning when the port cannot be plugged, so callers check the result
// themselves. The caller owns the device and must keep it alive for as long as the test needs the
// port.
std::unique_ptr<vport::device> test_manager::plug(const QString& name)
{
    QString error;
    auto device = vport::plug(name, &error);
    if (!device)
        qWarning() << "cannot plug" << name << error;
    return device;
}

void test_manager::open_and_wait(const QString& name, int raw_mode)
{
    QString why;
    QVERIFY2(open_port(m_manager, make_param(name, raw_mode), &why, nullptr, open_timeout_ms), qPrintable(why));
    // The count covers the whole test, so this helper fits only the first successful open of a
    // name; after a second one the count would be 2.
    QCOMPARE(m_states->count(name, SerialNoError), 1);
}

void test_manager::open_of_unlisted_name_fails_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("with_callback");
    // Apart from ttyUSB7, plain and with its path, these are near misses of the plugged ttyUSB0:
    // wrong case, a path in front, a trailing space, a missing digit and the empty name. They
    // catch a lookup that trims, folds case or matches prefixes. Eight names give sixteen rows,
    // each with and without a callback.
    const QStringList names = {"ttyUSB7", "ttyusb0", "TTYUSB0", "", "/dev/ttyUSB7", "../ttyUSB0",
                               "ttyUSB0 ", "ttyUSB"};
    for (const QString& name : names) {
        QTest::newRow(qPrintable("'" + name + "'")) << name << false;
        QTest::newRow(qPrintable("'" + name + "' with callback")) << name << true;
    }
}

void test_manager::open_of_unlisted_name_fails()
{
    VPORT_REQUIRE();
    QFETCH(QString, name);
    QFETCH(bool, with_callback);
    // With one real port present, a loose match would have something to find and open.
    auto device = plug("ttyUSB0");
    QVERIFY(device);

    tagSerialParam param = make_param(name);
    int calls = 0;
    const int result = with_callback
            ? m_manager->open(param, [&](const QString&, QSharedPointer<QByteArray>) { ++calls; })
            : m_manager->open(param);
    QCOMPARE(result, -1);
    // The whole log is compared right after open() with no wait between, so the single report must
    // have been made before open() returned.
    QCOMPARE(m_states->entries(), (QList<QPair<QString, int>>{{name, SerialNotFound}}));
    QVERIFY(m_manager->getcomNames().isEmpty());
    // Nothing was stored: the callback is not reachable under that name.
    m_manager->on_data_recv(name, block_of("x"));
    QCOMPARE(calls, 0);
    QVERIFY(!m_manager->on_data_send(name, block_of("x")));
}

void test_manager::open_of_present_port_reports_once()
{
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    tagSerialParam param = make_param("ttyUSB0");
    // A result of 0 only means the request was taken; whether the port opened comes later as a
    // state code.
    QCOMPARE(m_manager->open(param), 0);
    // Registered at once, before the port has opened.
    QCOMPARE(m_manager->getcomNames(), QStringList{"ttyUSB0"});
    QTRY_COMPARE_WITH_TIMEOUT(m_states->count("ttyUSB0", SerialNoError), 1, open_timeout_ms);
    // Leaves time for a second report to turn up before the whole log is compared.
    QTest::qWait(200);
    QCOMPARE(m_states->entries(), (QList<QPair<QString, int>>{{"ttyUSB0", SerialNoError}}));
}

// The fields are read back straight after open() returns, so any value it normalised or overwrote
// in the caller's record would show.
void test_manager::open_leaves_host_record_alone()
{
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    tagSerialParam param = make_param("ttyUSB0", 0);
    param.baud_rate = 57600;
    param.parity = QSerialPort::EvenParity;
    param.data_bits = 7;
    param.stop_bits = 2;
    param.user_flag = true;
    QCOMPARE(m_manager->open(param), 0);
    QCOMPARE(param.raw_mode, 0);
    QCOMPARE(param.com_name, QString("ttyUSB0"));
    QCOMPARE(param.baud_rate, 57600);
    QCOMPARE(param.parity, int(QSerialPort::EvenParity));
    QCOMPARE(param.data_bits, 7);
    QCOMPARE(param.stop_bits, 2);
    QCOMPARE(param.user_flag, true);
    // The settings must also work on the port, not merely survive the call.
    QTRY_COMPARE_WITH_TIMEOUT(m_states->count("ttyUSB0", SerialNoError), 1, open_timeout_ms);
}

void test_manager::port_held_elsewhere_fails_but_stays_registered()
{
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    // The holder takes the port first and keeps it for the whole test, which makes the manager's
    // open fail although the name is listed.
    QSerialPort holder("ttyUSB0");
    QVERIFY(holder.open(QIODevice::ReadWrite));

    tagSerialParam param = make_param("ttyUSB0");
    QCOMPARE(m_manager->open(param), 0);
    // The port exists but cannot be taken, so the code is SerialOpenFailed and not SerialNotFound,
    // and the name stays registered.
    QTRY_COMPARE_WITH_TIMEOUT(m_states->count("ttyUSB0", SerialOpenFailed), 1, open_timeout_ms);
    QCOMPARE(m_manager->getcomNames(), QStringList{"ttyUSB0"});
    // Handed over, then dropped by the channel whose port is not open.
    QVERIFY(m_manager->on_data_send("ttyUSB0", block_of("dropped")));
    // The marker is written after the dropped block on the same line. Had that block gone out, the
    // first six bytes would be "droppe" instead of "marker"; the read after it catches anything
    // arriving late.
    holder.write("marker");
    QVERIFY(holder.waitForBytesWritten(5000));
    QCOMPARE(device->read_exact(6, data_timeout_ms), QByteArray("marker"));
    QCOMPARE(device->read(300), QByteArray());
    QCOMPARE(m_states->codes("ttyUSB0"), QList<int>{SerialOpenFailed});
}

void test_manager::reopen_replaces_channel_without_report()
{
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    open_and_wait("ttyUSB0");
    data_log data(m_manager);

    tagSerialParam again = make_param("ttyUSB0");
    {
        // The capture lives only for this block, so it sees the warnings raised by open() itself
        // and none from the wait that follows. The text is compared exactly, double space
        // included.
        warning_capture warnings;
        QCOMPARE(m_manager->open(again), 0);
        QCOMPARE(warnings.texts(), QStringList{"COM already existed. -  zr_serial_manager::open"});
        QVERIFY(warnings.contexts_empty());
    }
    QCOMPARE(m_manager->getcomNames(), QStringList{"ttyUSB0"});
    // The new channel opens once the old one has let go of the line.
    QTRY_COMPARE_WITH_TIMEOUT(m_states->count("ttyUSB0", SerialNoError), 2, open_timeout_ms);
    // The host learns of the replacement only through the second SerialNoError; the old channel's
    // end is not reported as a close.
    QCOMPARE(m_states->count("ttyUSB0", SerialClosed), 0);

    QVERIFY(device->write("hello"));
    QTRY_COMPARE_WITH_TIMEOUT(data.bytes(), QByteArray("hello"), data_timeout_ms);
    QVERIFY(m_manager->on_data_send("ttyUSB0", block_of("world")));
    QCOMPARE(device->read_exact(5, data_timeout_ms), QByteArray("world"));
    // Gives a leftover old channel time to deliver "hello" again; the data must still have arrived
    // exactly once.
    QTest::qWait(300);
    QCOMPARE(data.bytes(), QByteArray("hello"));
}

// The failed reopen also removes the entry left by the first open: the name leaves the list and
// sends under it are refused.
void test_manager::reopen_after_unplug_unregisters()
{
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    open_and_wait("ttyUSB0");
    device->unplug();

    tagSerialParam again = make_param("ttyUSB0");
    warning_capture warnings;
    QCOMPARE(m_manager->open(again), -1);
    QCOMPARE(warnings.texts().size(), 1);
    // SerialNotFound follows SerialNoError directly, with no SerialClosed for the channel that was
    // given up.
    QCOMPARE(m_states->codes("ttyUSB0"), (QList<int>{SerialNoError, SerialNotFound}));
    QVERIFY(m_manager->getcomNames().isEmpty());
    QVERIFY(!m_manager->on_data_send("ttyUSB0", block_of("x")));
}

void test_manager::close_of_unknown_name_reports_then_warns()
{
    warning_capture warnings;
    // Stays at -1 if no report is made, so the later comparison with 0 proves both that the slot
    // ran and that it ran before the warning.
    int warnings_at_report = -1;
    // Sender and receiver live on the same thread, so the slot runs inside the emit and counts the
    // warnings as they stand at that moment.
    connect(m_manager, &zr_serial_manager::signal_state_changed, this,
            [&](const QString&, SerialErrorType) { warnings_at_report = warnings.texts().size(); });
    QCOMPARE(m_manager->close("ttyUSB7"), -1);
    QCOMPARE(m_states->entries(), (QList<QPair<QString, int>>{{"ttyUSB7", SerialNotExisted}}));
    QCOMPARE(warnings_at_report, 0);
    QCOMPARE(warnings.texts(), QStringList{"com: \"ttyUSB7\"  not existed. -  zr_serial_manager::close"});
    QVERIFY(warnings.contexts_empty());
}

void test_manager::close_twice()
{
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    open_and_wait("ttyUSB0");

    QCOMPARE(m_manager->close("ttyUSB0"), 0);
    // Reported on the calling thread before close() returns.
    QCOMPARE(m_states->codes("ttyUSB0"), (QList<int>{SerialNoError, SerialClosed}));
    QVERIFY(m_manager->getcomNames().isEmpty());
    QVERIFY(!m_manager->on_data_send("ttyUSB0", block_of("x")));

    // Created after the first close, so the single warning counted belongs to the second one.
    warning_capture warnings;
    QCOMPARE(m_manager->close("ttyUSB0"), -1);
    QCOMPARE(m_states->codes("ttyUSB0"), (QList<int>{SerialNoError, SerialClosed, SerialNotExisted}));
    QCOMPARE(warnings.texts().size(), 1);

    // The line is free again: another program can take it.
    QSerialPort other("ttyUSB0");
    // The macro evaluates its condition again after it has succeeded, and open() on a port that is
    // already open fails. Testing isOpen() first keeps the result true.
    QTRY_VERIFY_WITH_TIMEOUT(other.isOpen() || other.open(QIODevice::ReadWrite), open_timeout_ms);
}

void test_manager::names_in_string_order()
{
    VPORT_REQUIRE();
    const QStringList plugged_order = {"ttyUSB0", "ttyS2", "ttyS10", "ttyACM1"};
    // Holds every device until the test ends, so that no port disappears while its channel is
    // still opening.
    std::vector<std::unique_ptr<vport::device>> devices;
    for (const QString& name : plugged_order) {
        devices.push_back(plug(name));
        QVERIFY(devices.back());
        tagSerialParam param = make_param(name);
        QCOMPARE(m_manager->open(param), 0);
    }
    // Order is by character, not by number: "ttyS10" comes before "ttyS2" because '1' sorts before
    // '2'. The plugging order differs, so a list kept in order of opening would fail.
    QCOMPARE(m_manager->getcomNames(), (QStringList{"ttyACM1", "ttyS10", "ttyS2", "ttyUSB0"}));
    for (const QString& name : plugged_order)
        QTRY_COMPARE_WITH_TIMEOUT(m_states->count(name, SerialNoError), 1, open_timeout_ms);
}

void test_manager::any_nonzero_mode_is_raw_data()
{
    // The values 2 and -1 catch a mode test written as "equal to 1" or "greater than 0".
    QTest::addColumn<int>("raw_mode");
    QTest::newRow("1") << 1;
    QTest::newRow("2") << 2;
    QTest::newRow("-1") << -1;
}

void test_manager::any_nonzero_mode_is_raw()
{
    VPORT_REQUIRE();
    QFETCH(int, raw_mode);
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    data_log data(m_manager);
    open_and_wait("ttyUSB0", raw_mode);

    // Sync bytes and all: a raw port passes every byte on untouched.
    const QByteArray bytes = QByteArray::fromHex("ca010014ff00") + pattern(1000);
    QVERIFY(device->write(bytes));
    QTRY_COMPARE_WITH_TIMEOUT(data.bytes().size(), bytes.size(), data_timeout_ms);
    QCOMPARE(data.bytes(), bytes);
    // The bytes may arrive in several blocks, so the names are reduced to a set: however many
    // there were, all must carry this port's name.
    const QStringList names = data.block_names();
    QCOMPARE(QSet<QString>(names.begin(), names.end()), QSet<QString>{"ttyUSB0"});
    QCOMPARE(data.frame_names().size(), 0);
}

void test_manager::megabyte_each_way_arrives_exactly()
{
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    data_log data(m_manager);
    open_and_wait("ttyUSB0");

    // Different second arguments give the two directions different contents, so data sent back the
    // wrong way would not compare equal.
    const QByteArray inbound = pattern(1 << 20, 7);
    const QByteArray outbound = pattern(1 << 20, 8);
    // Reading and writing at the device end run in the background because this thread has to keep
    // polling for the manager's deliveries. The reader starts before the send, so the line is
    // drained from the start.
    background_reader reader(*device, outbound.size());
    QVERIFY(m_manager->on_data_send("ttyUSB0", block_of(outbound)));
    background_writer writer(*device, inbound);
    QTRY_COMPARE_WITH_TIMEOUT(data.bytes().size(), inbound.size(), 60000);
    QVERIFY(data.bytes() == inbound);
    QTRY_COMPARE_WITH_TIMEOUT(reader.size(), outbound.size(), 60000);
    QVERIFY(reader.bytes() == outbound);
    QTRY_VERIFY_WITH_TIMEOUT(writer.finished(), 60000);
    QVERIFY(writer.succeeded());
}

void test_manager::frame_on_raw_port_is_dropped()
{
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    open_and_wait("ttyUSB0");

    auto frame = QSharedPointer<ZrSerialFrame>::create();
    // Clears every field, so the frame has defined contents before one recognisable word is set.
    std::memset(frame.data(), 0, sizeof(ZrSerialFrame));
    frame->data[0] = 0x1234;
    // True because the name is registered; the frame is dropped later, by the raw channel.
    QVERIFY(m_manager->on_data_send("ttyUSB0", frame));
    // Sent after the frame on the same port, so any frame bytes written would reach the device
    // ahead of the marker and spoil the six bytes read next.
    QVERIFY(m_manager->on_data_send("ttyUSB0", block_of("marker")));
    QCOMPARE(device->read_exact(6, data_timeout_ms), QByteArray("marker"));
    QCOMPARE(device->read(300), QByteArray());
    QCOMPARE(frame->data[0], quint16(0x1234)); // not encoded either
}

void test_manager::callback_takes_the_data_data()
{
    QTest::addColumn<int>("raw_mode");
    QTest::newRow("raw") << 1;
    QTest::newRow("frame") << 0;
}

void test_manager::callback_takes_the_data()
{
    VPORT_REQUIRE();
    QFETCH(int, raw_mode);
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    // Listens to the manager's signals beside the callback and must stay empty in both modes: the
    // callback replaces the signals, it does not add to them.
    data_log data(m_manager);
    QStringList names;
    QByteArray received;
    tagSerialParam param = make_param("ttyUSB0", raw_mode);
    QCOMPARE(m_manager->open(param, [&](const QString& sn, QSharedPointer<QByteArray> block) {
                 names << sn;
                 received += *block;
             }),
             0);
    QTRY_COMPARE_WITH_TIMEOUT(m_states->count("ttyUSB0", SerialNoError), 1, open_timeout_ms);

    // In frame mode the callback gets the line bytes, frames and noise alike.
    const QByteArray bytes = QByteArray::fromHex("ca010014eb00") + pattern(3000);
    QVERIFY(device->write(bytes));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), bytes.size(), data_timeout_ms);
    QCOMPARE(received, bytes);
    QCOMPARE(QSet<QString>(names.begin(), names.end()), QSet<QString>{"ttyUSB0"});
    // Absence cannot be polled for, so a fixed wait gives a stray signal time to arrive.
    QTest::qWait(200);
    QCOMPARE(data.block_names().size(), 0);
    QCOMPARE(data.frame_names().size(), 0);
}

// Where a channel's data goes is decided by the open() that created it, while the stored callback
// belongs to the name and lasts until close(). After a second open() without a callback the two
// differ: port data comes by signal, yet on_data_recv() still finds the old callback.
void test_manager::callback_outlives_open_without_one()
{
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    int calls = 0;
    tagSerialParam param = make_param("ttyUSB0");
    QCOMPARE(m_manager->open(param, [&](const QString&, QSharedPointer<QByteArray>) { ++calls; }), 0);
    QCOMPARE(m_manager->open(param), 0);
    // Only the channel that replaced the first one reports.
    QTRY_COMPARE_WITH_TIMEOUT(m_states->count("ttyUSB0", SerialNoError), 1, open_timeout_ms);

    data_log data(m_manager);
    QVERIFY(device->write("abc"));
    QTRY_COMPARE_WITH_TIMEOUT(data.bytes(), QByteArray("abc"), data_timeout_ms);
    // The port's data went out by signal only, although a callback is still stored.
    QCOMPARE(calls, 0);
    // The stored callback stays until close: a direct delivery still reaches it.
    m_manager->on_data_recv("ttyUSB0", block_of("x"));
    QCOMPARE(calls, 1);
    QCOMPARE(m_manager->close("ttyUSB0"), 0);
    m_manager->on_data_recv("ttyUSB0", block_of("x"));
    // Still 1: close() removed the callback, so the same direct delivery no longer reaches it.
    QCOMPARE(calls, 1);

    // An empty callback is stored like any other and simply does nothing.
    QCOMPARE(m_manager->open(param, zr_serial_manager::data_callback()), 0);
    // The count is 2 because the log still holds the report from before the close.
    QTRY_COMPARE_WITH_TIMEOUT(m_states->count("ttyUSB0", SerialNoError), 2, open_timeout_ms);
    // Drops "abc" from the earlier part, so the empty comparison below speaks for "def" alone.
    data.clear();
    QVERIFY(device->write("def"));
    QTest::qWait(500);
    QCOMPARE(data.bytes(), QByteArray());
    m_manager->on_data_recv("ttyUSB0", block_of("x"));
}

// The record is altered while the port may still be opening. Had the channel read it later, the
// name would be wrong or mode 0 would stop "still raw" from arriving as a plain block.
void test_manager::record_changes_after_open_do_nothing()
{
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    data_log data(m_manager);
    tagSerialParam param = make_param("ttyUSB0");
    QCOMPARE(m_manager->open(param), 0);
    param.com_name = "ttyUSB1";
    param.baud_rate = 300;
    param.raw_mode = 0;
    QTRY_COMPARE_WITH_TIMEOUT(m_states->count("ttyUSB0", SerialNoError), 1, open_timeout_ms);
    QCOMPARE(m_manager->getcomNames(), QStringList{"ttyUSB0"});
    QVERIFY(device->write("still raw"));
    QTRY_COMPARE_WITH_TIMEOUT(data.bytes(), QByteArray("still raw"), data_timeout_ms);
    const QStringList names = data.block_names();
    QCOMPARE(QSet<QString>(names.begin(), names.end()), QSet<QString>{"ttyUSB0"});
}

// Compares the addresses of the QByteArray objects, not their contents. The queued connection
// copies its arguments for later delivery, but copying a QSharedPointer leaves it pointing at the
// same object, so both lists must match entry by entry.
void test_manager::payload_is_shared_not_copied()
{
    VPORT_REQUIRE();
    auto device = plug("ttyUSB0");
    QVERIFY(device);
    QList<const QByteArray*> direct;
    QList<const QByteArray*> queued;
    // The signal has two overloads, for byte blocks and for frames, so the wanted one has to be
    // picked by its argument types.
    const auto recv = QOverload<const QString&, QSharedPointer<QByteArray>>::of(&zr_serial_manager::signal_data_recv);
    connect(m_manager, recv, this,
            [&](const QString&, QSharedPointer<QByteArray> block) { direct << block.data(); },
            Qt::DirectConnection);
    connect(m_manager, recv, this,
            [&](const QString&, QSharedPointer<QByteArray> block) { queued << block.data(); },
            Qt::QueuedConnection);
    open_and_wait("ttyUSB0");
    QVERIFY(device->write("one block"));
    // Direct slots run at the emit and queued ones later, so the lists are compared only once the
    // queued one has caught up, however many blocks the text arrived in.
    QTRY_VERIFY_WITH_TIMEOUT(!queued.isEmpty() && queued.size() == direct.size(), data_timeout_ms);
    QCOMPARE(queued, direct);
}

void test_manager::destruction_reports_nothing()
{
    VPORT_REQUIRE();
    auto raw = plug("ttyUSB0");
    auto frames = plug("ttyUSB1");
    QVERIFY(raw && frames);
    open_and_wait("ttyUSB0", 1);
    open_and_wait("ttyUSB1", 0);
    // Leaves data on its way while the manager is destroyed.
    QVERIFY(raw->write(pattern(4096)));
    // The regular log is dropped and a new list attached, so only codes reported from here on are
    // counted.
    m_states.reset();
    QList<int> after;
    // A direct connection records a code on whichever thread emits it. A queued one could miss it,
    // since no event loop has to run again before the check.
    connect(m_manager, &zr_serial_manager::signal_state_changed, this,
            [&](const QString&, SerialErrorType err) { after << err; }, Qt::DirectConnection);
    // From here m_manager must not be used. cleanup() calls uninstance() once more, so that call
    // has to cope with there being no instance.
    manager_singleton::uninstance();
    QVERIFY(after.isEmpty());

    // Both lines were let go: they open elsewhere.
    for (const char* name : {"ttyUSB0", "ttyUSB1"}) {
        QSerialPort other(name);
        // Checks isOpen() first for the same reason as in close_twice().
        QTRY_VERIFY_WITH_TIMEOUT(other.isOpen() || other.open(QIODevice::ReadWrite), open_timeout_ms);
    }
}

VPORT_TEST_MAIN(test_manager)

#include "test_manager.moc"
