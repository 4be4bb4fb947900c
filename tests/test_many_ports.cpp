// SPDX-License-Identifier: MIT
// Many ports on one manager: open() checks a name against the listing the
// manager keeps, so a port plugged a moment ago opens and one unplugged a
// moment ago is refused as before; many ports receiving at once share one
// route to the host's thread and keep each port's order; a thousand ports
// open, carry data both ways and close, and the threads they ran on end.
#include "zr_test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QtTest>

#include <algorithm>

using namespace zr_test;
using manager_singleton = zr_singleton<zr_serial_manager>;
using byte_block = QSharedPointer<QByteArray>;

namespace {

constexpr int open_timeout_ms = 120000;
constexpr int data_timeout_ms = 120000;

// Numbers no other test here uses (each test binary has a /dev of its own).
QString port_name(int i)
{
    return QStringLiteral("ttyUSB%1").arg(i);
}

std::vector<std::unique_ptr<vport::device>> plug_many(int count, int first = 0)
{
    std::vector<std::unique_ptr<vport::device>> devs;
    for (int i = first; i < first + count; ++i) {
        QString error;
        auto dev = vport::plug(port_name(i), &error);
        if (!dev) {
            qWarning("cannot plug %s: %s", qPrintable(port_name(i)), qPrintable(error));
            return {};
        }
        devs.push_back(std::move(dev));
    }
    return devs;
}

// Everything the manager reports per name, in the order it came (connected directly).
struct port_record
{
    QList<int> states;
    QByteArray bytes;
    bool data_before_open = false; // data came before SerialNoError
    bool after_close = false;      // anything came once close() had returned
};

class host_log : public QObject
{
public:
    explicit host_log(zr_serial_manager* manager)
    {
        connect(manager, &zr_serial_manager::signal_state_changed, this,
                [this](const QString& sn, SerialErrorType err) {
                    port_record& r = ports[sn];
                    if (closed.contains(sn))
                        r.after_close = true;
                    r.states << int(err);
                    if (err == SerialNoError)
                        ++opened;
                },
                Qt::DirectConnection);
        connect(manager, QOverload<const QString&, byte_block>::of(&zr_serial_manager::signal_data_recv), this,
                [this](const QString& sn, byte_block block) {
                    port_record& r = ports[sn];
                    if (closed.contains(sn))
                        r.after_close = true;
                    if (!r.states.contains(int(SerialNoError)))
                        r.data_before_open = true;
                    r.bytes += *block;
                    received += block->size();
                    if (on_data)
                        on_data(sn);
                },
                Qt::DirectConnection);
    }

    // Closes name and notes that nothing more may come for it, but the SerialClosed of close() itself.
    void close(zr_serial_manager* manager, const QString& name)
    {
        QCOMPARE(manager->close(name), 0);
        QCOMPARE(ports[name].states.takeLast(), int(SerialClosed));
        closed.insert(name);
    }

    QHash<QString, port_record> ports;
    QSet<QString> closed;
    qint64 received = 0;
    int opened = 0;
    std::function<void(const QString&)> on_data;
};

bool run_until(const std::function<bool()>& done, int timeout_ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeout_ms)
        QTest::qWait(5);
    return done();
}

int thread_count()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// What device i sends: distinct per port, and showing reordering within it.
QByteArray payload_of(int i, qsizetype size)
{
    return pattern(size, quint32(i + 1));
}

} // namespace

class test_many_ports : public QObject
{
    Q_OBJECT
private slots:
    void cleanup();

    void open_uses_current_listing_data();
    void open_uses_current_listing();
    void ports_receiving_at_once_keep_their_order();
    void thousand_ports_open_carry_data_and_close();
    void frame_ports_share_their_threads();
};

void test_many_ports::cleanup()
{
    manager_singleton::uninstance();
}

void test_many_ports::open_uses_current_listing_data()
{
    QTest::addColumn<bool>("seen_before");
    QTest::addColumn<bool>("unplug_before_open");
    QTest::addColumn<int>("expected");
    // Plugged and opened before the manager's watch has looked again.
    QTest::newRow("plugged a moment before") << false << false << int(SerialNoError);
    // Listed by the manager, then gone before the watch has noticed.
    QTest::newRow("unplugged a moment before") << true << true << int(SerialNotFound);
    QTest::newRow("listed and present") << true << false << int(SerialNoError);
}

void test_many_ports::open_uses_current_listing()
{
    VPORT_REQUIRE();
    QFETCH(bool, seen_before);
    QFETCH(bool, unplug_before_open);
    QFETCH(int, expected);
    zr_serial_manager* manager = manager_singleton::instance();
    host_log log(manager);
    static int next = 5000;
    const QString name = port_name(next++);
    QString error;
    auto dev = vport::plug(name, &error);
    QVERIFY2(dev, qPrintable(error));
    if (seen_before) {
        // The listing the manager keeps now holds the port.
        bool listed = false;
        for (const zr_port_info& info : manager->available_ports())
            listed |= info.name == name;
        QVERIFY(listed);
    }
    if (unplug_before_open)
        dev->unplug();
    // No event loop has run: the watch cannot have caught up.
    tagSerialParam param = make_param(name);
    QCOMPARE(manager->open(param), expected == int(SerialNoError) ? 0 : -1);
    QVERIFY(run_until([&] { return !log.ports.value(name).states.isEmpty(); }, open_timeout_ms));
    QCOMPARE(log.ports.value(name).states, QList<int>{expected});
}

void test_many_ports::ports_receiving_at_once_keep_their_order()
{
    VPORT_REQUIRE();
    const int count = 64;
    const qsizetype per_port = 64 * 1024;
    auto devs = plug_many(count, 6000);
    QCOMPARE(int(devs.size()), count);
    zr_serial_manager* manager = manager_singleton::instance();
    host_log log(manager);
    for (int i = 0; i < count; ++i) {
        tagSerialParam param = make_param(devs[i]->name());
        QCOMPARE(manager->open(param), 0);
    }
    // Each device starts sending as soon as the host has asked, so its
    // first bytes race its own open notice.
    std::vector<std::unique_ptr<background_writer>> writers;
    for (int i = 0; i < count; ++i)
        writers.emplace_back(new background_writer(*devs[i], payload_of(i, per_port)));
    // The ports of odd number are closed from a data handler of their own,
    // while mail of all of them waits.
    const qsizetype close_after = per_port / 4;
    QHash<QString, int> index;
    for (int i = 0; i < count; ++i)
        index.insert(devs[i]->name(), i);
    log.on_data = [&](const QString& sn) {
        if (index.value(sn) % 2 == 1 && !log.closed.contains(sn) && log.ports.value(sn).bytes.size() >= close_after)
            log.close(manager, sn);
    };
    const qint64 kept = qint64(count / 2) * per_port;
    QVERIFY(run_until([&] {
        qint64 even = 0;
        for (int i = 0; i < count; i += 2)
            even += log.ports.value(devs[i]->name()).bytes.size();
        return even == kept && log.closed.size() == count / 2;
    }, data_timeout_ms));
    QTest::qWait(100); // anything late of a closed port would come now
    for (int i = 0; i < count; ++i) {
        const QString name = devs[i]->name();
        const port_record& r = log.ports.value(name);
        QVERIFY2(!r.data_before_open, qPrintable(name));
        QVERIFY2(!r.after_close, qPrintable(name));
        QCOMPARE(r.states.value(0), int(SerialNoError));
        const QByteArray sent = payload_of(i, per_port);
        if (i % 2 == 0)
            QVERIFY2(r.bytes == sent, qPrintable(name));
        else
            QVERIFY2(sent.startsWith(r.bytes) && r.bytes.size() >= close_after, qPrintable(name));
    }
    // The closed ports opened again take the rest, so their writers end.
    log.on_data = nullptr;
    for (int i = 1; i < count; i += 2) {
        tagSerialParam param = make_param(devs[i]->name());
        QCOMPARE(manager->open(param), 0);
    }
    QVERIFY(run_until([&] {
        return std::all_of(writers.begin(), writers.end(), [](const auto& w) { return w->finished(); });
    }, data_timeout_ms));
}

void test_many_ports::thousand_ports_open_carry_data_and_close()
{
    VPORT_REQUIRE();
    const int count = 1000;
    const qsizetype block = 32;
    auto devs = plug_many(count, 7000);
    QVERIFY2(int(devs.size()) == count, "the system would not make enough pseudo-terminals");
    zr_serial_manager* manager = manager_singleton::instance();
    host_log log(manager);
    const int threads_before = thread_count();
    for (const auto& dev : devs) {
        tagSerialParam param = make_param(dev->name());
        QCOMPARE(manager->open(param), 0);
    }
    QVERIFY(run_until([&] { return log.opened == count; }, open_timeout_ms));

    // Every device sends, and the host answers every port.
    for (int i = 0; i < count; ++i)
        QVERIFY(devs[i]->write(payload_of(i, block)));
    QVERIFY(run_until([&] { return log.received == count * block; }, data_timeout_ms));
    for (int i = 0; i < count; ++i) {
        QCOMPARE(log.ports.value(devs[i]->name()).bytes, payload_of(i, block));
        QVERIFY(manager->on_data_send(devs[i]->name(), byte_block::create(payload_of(-i, block))));
    }
    for (int i = 0; i < count; ++i)
        QCOMPARE(devs[i]->read_exact(block, data_timeout_ms), payload_of(-i, block));

    for (const auto& dev : devs)
        CHECKED(log.close(manager, dev->name()));
    QVERIFY(manager->getcomNames().isEmpty());
    manager_singleton::uninstance(); // waits for every channel to finish
    for (const auto& dev : devs)
        QVERIFY2(!log.ports.value(dev->name()).after_close, qPrintable(dev->name()));
    // No thread outlives the ports it served. A thread that Qt has seen
    // finish may take a moment more to leave the system's list.
    QTRY_VERIFY2_WITH_TIMEOUT(thread_count() <= threads_before, qPrintable(QString::number(thread_count() - threads_before)),
                              data_timeout_ms);
}

// A frame port's analysis runs on its channel's thread: a fleet of frame
// ports needs no more threads than raw ports do, and every frame arrives.
void test_many_ports::frame_ports_share_their_threads()
{
    VPORT_REQUIRE();
    const int count = 96; // six threads' worth of ports
    auto devs = plug_many(count, 8000);
    QCOMPARE(int(devs.size()), count);
    zr_serial_manager* manager = manager_singleton::instance();
    host_log log(manager);
    QHash<QString, int> frames;
    connect(manager, QOverload<const QString&, QSharedPointer<ZrSerialFrame>>::of(&zr_serial_manager::signal_data_recv),
            this, [&frames](const QString& sn, QSharedPointer<ZrSerialFrame>) { ++frames[sn]; });
    const int threads_before = thread_count();
    for (const auto& dev : devs) {
        tagSerialParam param = make_param(dev->name(), 0);
        QCOMPARE(manager->open(param), 0);
    }
    QVERIFY(run_until([&] { return log.opened == count; }, open_timeout_ms));
    const int added = thread_count() - threads_before;
    // Raw ports take one thread for every 16; a little room for Qt's own.
    QVERIFY2(added <= count / 16 + 4, qPrintable(QStringLiteral("%1 threads for %2 frame ports").arg(added).arg(count)));

    // One valid frame on the line: sync, lengths, checksum, user byte, eight words.
    const QByteArray line = QByteArray::fromHex("CA01001414EB4A051234") + QByteArray(12, '\0') + QByteArray::fromHex("00FF");
    for (const auto& dev : devs)
        QVERIFY(dev->write(line.repeated(3)));
    QVERIFY(run_until([&] {
        return std::all_of(devs.begin(), devs.end(), [&](const auto& dev) { return frames.value(dev->name()) == 3; });
    }, data_timeout_ms));
    for (const auto& dev : devs)
        CHECKED(log.close(manager, dev->name()));
}

VPORT_TEST_MAIN(test_many_ports)
#include "test_many_ports.moc"
