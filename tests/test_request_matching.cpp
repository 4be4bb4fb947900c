// SPDX-License-Identifier: MIT
// Requests that know their own reply: match functions, stale input dropped
// before a request, callbacks tied to a context object, timeouts that are
// never early, and the host API's small additions (codes by name, const
// and QByteArray overloads). A virtual port's test plays the device where
// timing matters; loop:// ports answer with their own echo elsewhere.
#include "health_support.h"
#include "zr_test_support.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

constexpr int wait_ms = 20000; // generous: shared machines
const QString port = QStringLiteral("ttyUSB0");

zr_framing lines()
{
    zr_framing f;
    f.kind = zr_framing_kind::lines;
    return f;
}

// Every reply callback, in the order they ran, with the thread it ran on.
struct reply_log
{
    struct entry
    {
        quint64 id;
        int status;
        QByteArray reply;
        QThread* thread;
    };
    QList<entry> entries;

    zr_serial_manager::reply_callback callback()
    {
        return [this](quint64 id, zr_reply_status status, QSharedPointer<QByteArray> reply) {
            entries.append({id, int(status), reply ? *reply : QByteArray(), QThread::currentThread()});
        };
    }
};

zr_reply_match starts_with(const QByteArray& prefix)
{
    return [prefix](const QByteArray& message) { return message.startsWith(prefix); };
}

template <typename T>
QString debug_text(const T& value)
{
    QString text;
    QDebug(&text) << value;
    return text.trimmed();
}

} // namespace

class test_request_matching : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void late_reply_data();
    void late_reply();
    void stale_input_is_dropped_data();
    void stale_input_is_dropped();
    void match_that_throws_is_no_match();
    void timeouts_are_never_early();
    void context_destroyed_runs_no_callback();
    void callback_runs_on_context_thread();
    void empty_callback_or_null_context_refused();
    void codes_by_name_data();
    void codes_by_name();
    void const_and_byte_array_overloads();

private:
    bool open_device_port();
    bool open_loop_port(const QString& name);

    zr_serial_manager* m_manager = nullptr;
    std::unique_ptr<zr_health::event_log> m_log;
    std::unique_ptr<vport::device> m_dev;
    QList<QByteArray> m_data; // blocks handed over as data
};

void test_request_matching::init()
{
    m_manager = zr_singleton<zr_serial_manager>::instance();
    m_log = std::make_unique<zr_health::event_log>(m_manager);
    m_data.clear();
    connect(m_manager, QOverload<const QString&, QSharedPointer<QByteArray>>::of(&zr_serial_manager::signal_data_recv),
            this, [this](const QString&, QSharedPointer<QByteArray> data) { m_data << *data; });
}

void test_request_matching::cleanup()
{
    zr_singleton<zr_serial_manager>::uninstance();
    m_manager = nullptr;
    m_log.reset();
    m_dev.reset();
}

bool test_request_matching::open_device_port()
{
    QString error;
    m_dev = vport::plug(port, &error);
    if (!m_dev) {
        qWarning("plug: %s", qPrintable(error));
        return false;
    }
    if (!m_manager->set_framing(port, lines()))
        return false;
    tagSerialParam param = zr_test::make_param(port);
    param.baud_rate = 115200;
    return m_manager->open(param) == 0
        && QTest::qWaitFor([&] { return !m_log->trace(port, {"state"}).isEmpty(); }, wait_ms)
        && m_log->trace(port, {"state"}) == QStringList{"state 0"};
}

bool test_request_matching::open_loop_port(const QString& name)
{
    return m_manager->set_framing(name, lines()) && m_manager->open(zr_test::make_param(name)) == 0
        && QTest::qWaitFor([&] { return m_manager->stats(name).open; }, wait_ms);
}

void test_request_matching::late_reply_data()
{
    QTest::addColumn<bool>("with_match");
    QTest::addColumn<QByteArray>("second_reply"); // what the second request gets
    QTest::addColumn<QList<QByteArray>>("data");  // what the host gets as data
    QTest::newRow("no match: the late reply answers the next request")
        << false << QByteArray("1 LATE") << QList<QByteArray>{"2 PONG"};
    QTest::newRow("ids matched: the late reply is data")
        << true << QByteArray("2 PONG") << QList<QByteArray>{"1 LATE"};
}

// Request 1 times out; request 2 goes out at once; the device's late answer
// to 1 arrives while 2 waits, then 2's own answer.
void test_request_matching::late_reply()
{
    VPORT_REQUIRE();
    QFETCH(bool, with_match);
    QFETCH(QByteArray, second_reply);
    QFETCH(QList<QByteArray>, data);
    QVERIFY(open_device_port());
    reply_log log;
    const auto ask = [&](const QByteArray& id, const QByteArray& what, int timeout) {
        return with_match ? m_manager->request(port, id + " " + what, timeout, log.callback(), starts_with(id + " "))
                          : m_manager->request(port, id + " " + what, timeout, log.callback());
    };
    QVERIFY(ask("1", "PING", 300) > 0);
    QVERIFY(ask("2", "ECHO", wait_ms) > 0);
    QCOMPARE(m_dev->read_exact(7, wait_ms), QByteArray("1 PING\n"));
    QTRY_COMPARE_WITH_TIMEOUT(log.entries.size(), 1, wait_ms);
    QCOMPARE(m_dev->read_exact(7, wait_ms), QByteArray("2 ECHO\n")); // went out when 1 timed out
    QVERIFY(m_dev->write("1 LATE\n"));
    QVERIFY(m_dev->write("2 PONG\n"));
    QTRY_COMPARE_WITH_TIMEOUT(log.entries.size(), 2, wait_ms);
    QCOMPARE(log.entries[0].status, int(zr_reply_timeout));
    QCOMPARE(log.entries[1].status, int(zr_reply_ok));
    QCOMPARE(log.entries[1].reply, second_reply);
    QTRY_COMPARE_WITH_TIMEOUT(m_data, data, wait_ms);
    QCOMPARE(m_manager->request_stats(port).messages_unsolicited, quint64(with_match ? 1 : 0));
}

void test_request_matching::stale_input_is_dropped_data()
{
    QTest::addColumn<bool>("discard");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QList<QByteArray>>("data");
    QTest::newRow("kept") << false << QByteArray("paREPLY") << QList<QByteArray>{"old1", "old2"};
    QTest::newRow("discarded") << true << QByteArray("REPLY") << QList<QByteArray>{};
}

// While the host's thread is busy, two whole messages and the start of a
// third arrive; discard_input() before the request drops all three, so the
// request's reply is only what the device sent after it.
void test_request_matching::stale_input_is_dropped()
{
    VPORT_REQUIRE();
    QFETCH(bool, discard);
    QFETCH(QByteArray, reply);
    QFETCH(QList<QByteArray>, data);
    QVERIFY(open_device_port());
    // No event loop runs here: what arrives waits for the manager's thread.
    const QByteArray stale = "old1\nold2\npa";
    QVERIFY(m_dev->write(stale));
    QElapsedTimer clock;
    clock.start();
    while (m_manager->stats(port).bytes_received < quint64(stale.size()) && clock.elapsed() < wait_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    QCOMPARE(m_manager->stats(port).bytes_received, quint64(stale.size()));
    if (discard)
        QVERIFY(m_manager->discard_input(port));
    reply_log log;
    QVERIFY(m_manager->request(port, "q", wait_ms, log.callback()) > 0);
    QCOMPARE(m_dev->read_exact(2, wait_ms), QByteArray("q\n"));
    QVERIFY(m_dev->write("REPLY\n"));
    QTRY_COMPARE_WITH_TIMEOUT(log.entries.size(), 1, wait_ms);
    QCOMPARE(log.entries[0].status, int(zr_reply_ok));
    QCOMPARE(log.entries[0].reply, reply);
    QTest::qWait(100);
    QCOMPARE(m_data, data);
    QCOMPARE(m_manager->request_stats(port).messages_discarded, quint64(discard ? 2 : 0));
    QVERIFY(!m_manager->discard_input(QStringLiteral("ttyUSB9")));
}

// A match that throws is no match: the message is data, the request times
// out, and port_error says so once for the request.
void test_request_matching::match_that_throws_is_no_match()
{
    const QString name = QStringLiteral("loop://throws");
    QVERIFY(open_loop_port(name));
    reply_log log;
    int calls = 0;
    const quint64 id = m_manager->request(name, "a", 400, log.callback(), [&](const QByteArray&) -> bool {
        ++calls;
        throw std::runtime_error("bad parser");
    });
    QVERIFY(id > 0);
    QVERIFY(m_manager->send_message(name, "b")); // a second message while it waits
    QTRY_COMPARE_WITH_TIMEOUT(log.entries.size(), 1, wait_ms);
    QCOMPARE(log.entries[0].status, int(zr_reply_timeout));
    QCOMPARE(calls, 2);
    QCOMPARE(m_data, (QList<QByteArray>{"a", "b"}));
    const QStringList errors = m_log->reasons(name, "error");
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors[0].contains("bad parser"), qPrintable(errors[0]));
    const zr_request_stats s = m_manager->request_stats(name);
    QCOMPARE(s.messages_unsolicited, quint64(2));
    QCOMPARE(s.match_errors, quint64(1));

    // An empty match is none: the echo answers.
    QVERIFY(m_manager->request(name, "c", wait_ms, log.callback(), zr_reply_match()) > 0);
    QTRY_COMPARE_WITH_TIMEOUT(log.entries.size(), 2, wait_ms);
    QCOMPARE(log.entries[1].status, int(zr_reply_ok));
    QCOMPARE(log.entries[1].reply, QByteArray("c"));
}

// Measured from before request() (so including the time before the request
// went out): a timeout never comes sooner than asked.
void test_request_matching::timeouts_are_never_early()
{
    const QString name = QStringLiteral("loop://timeouts");
    QVERIFY(open_loop_port(name));
    const auto never = [](const QByteArray&) { return false; };
    for (int timeout : {20, 37, 50, 111, 500}) {
        for (int round = 0; round < 3; ++round) {
            qint64 elapsed_ns = -1;
            QElapsedTimer clock;
            clock.start();
            m_manager->request(name, "x", timeout,
                               [&](quint64, zr_reply_status status, QSharedPointer<QByteArray>) {
                                   QCOMPARE(status, zr_reply_timeout);
                                   elapsed_ns = clock.nsecsElapsed();
                               },
                               never);
            QTRY_VERIFY_WITH_TIMEOUT(elapsed_ns >= 0, wait_ms);
            QVERIFY2(elapsed_ns >= qint64(timeout) * 1000000,
                     qPrintable(QStringLiteral("%1 ms timeout after %2 us").arg(timeout).arg(elapsed_ns / 1000)));
        }
    }
}

// A context destroyed while its requests wait (one in flight, one queued):
// neither callback runs, both count as abandoned, and the request queued
// behind them still goes out and is answered.
void test_request_matching::context_destroyed_runs_no_callback()
{
    VPORT_REQUIRE();
    QVERIFY(open_device_port());
    reply_log gone, kept;
    auto context = std::make_unique<QObject>();
    QVERIFY(m_manager->request(port, "a", wait_ms, context.get(), gone.callback()) > 0);
    QVERIFY(m_manager->request(port, "b", wait_ms, context.get(), gone.callback(), starts_with("b")) > 0);
    QVERIFY(m_manager->request(port, "c", wait_ms, kept.callback()) > 0);
    QCOMPARE(m_dev->read_exact(2, wait_ms), QByteArray("a\n"));
    context.reset();
    // The next request goes out at once, without waiting for a reply to a.
    QCOMPARE(m_dev->read_exact(2, wait_ms), QByteArray("c\n"));
    QVERIFY(m_dev->write("C\n"));
    QTRY_COMPARE_WITH_TIMEOUT(kept.entries.size(), 1, wait_ms);
    QCOMPARE(kept.entries[0].reply, QByteArray("C"));
    QVERIFY(m_dev->write("A\n"));
    QTRY_COMPARE_WITH_TIMEOUT(m_data, QList<QByteArray>{"A"}, wait_ms);
    QCOMPARE(m_manager->request_stats(port).requests_abandoned, quint64(2));
    QCOMPARE(m_manager->close(port), 0);
    QTest::qWait(100);
    QCOMPARE(gone.entries.size(), 0);
    QCOMPARE(kept.entries.size(), 1);
}

// A context on another thread: its callbacks run there, every outcome alike.
void test_request_matching::callback_runs_on_context_thread()
{
    const QString name = QStringLiteral("loop://context");
    QVERIFY(open_loop_port(name));
    QThread worker;
    worker.start();
    QObject context;
    context.moveToThread(&worker);
    std::mutex mutex;
    QList<QThread*> threads;
    QList<int> statuses;
    const auto count = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return statuses.size();
    };
    const auto done = [&](quint64, zr_reply_status status, QSharedPointer<QByteArray>) {
        std::lock_guard<std::mutex> lock(mutex);
        threads << QThread::currentThread();
        statuses << int(status);
    };
    QVERIFY(m_manager->request(name, "a", wait_ms, &context, done) > 0);
    QVERIFY(m_manager->request(name, "b", 50, &context, done, [](const QByteArray&) { return false; }) > 0);
    QTRY_COMPARE_WITH_TIMEOUT(count(), 2, wait_ms);
    QVERIFY(m_manager->request(name, "c", wait_ms, &context, done) > 0);
    QCOMPARE(m_manager->close(name), 0);
    QTRY_COMPARE_WITH_TIMEOUT(count(), 3, wait_ms);
    {
        std::lock_guard<std::mutex> lock(mutex);
        QCOMPARE(statuses, (QList<int>{zr_reply_ok, zr_reply_timeout, zr_reply_closed}));
        for (QThread* t : qAsConst(threads))
            QCOMPARE(t, &worker);
    }
    worker.quit();
    worker.wait();
}

// An empty callback would abort the process when the outcome came; a
// null context could not be told from one destroyed.
void test_request_matching::empty_callback_or_null_context_refused()
{
    const QString name = QStringLiteral("loop://refused");
    QVERIFY(open_loop_port(name));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("empty reply callback"));
    QCOMPARE(m_manager->request(name, "x", 100, zr_serial_manager::reply_callback()), quint64(0));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("empty reply callback"));
    QCOMPARE(m_manager->request(name, "x", 100, this, zr_serial_manager::reply_callback()), quint64(0));
    reply_log log;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("null context"));
    QCOMPARE(m_manager->request(name, "x", 100, nullptr, log.callback()), quint64(0));
    QTest::qWait(300);
    QCOMPARE(m_manager->message_stats(name).messages_sent, quint64(0));
    QCOMPARE(log.entries.size(), 0);
}

void test_request_matching::codes_by_name_data()
{
    QTest::addColumn<QString>("printed");
    QTest::addColumn<QString>("expected");
    QTest::newRow("state") << debug_text(SerialOpenFailed) << "SerialOpenFailed";
    QTest::newRow("state, every") << debug_text(SerialNoError) + debug_text(SerialNotFound) + debug_text(SerialClosed)
                                         + debug_text(SerialNotExisted)
                                  << "SerialNoErrorSerialNotFoundSerialClosedSerialNotExisted";
    QTest::newRow("state, no name") << debug_text(SerialErrorType(9)) << "SerialErrorType(9)";
    QTest::newRow("state name") << zr_state_name(SerialClosed) << "SerialClosed";
    QTest::newRow("status") << debug_text(zr_reply_timeout) << "zr_reply_timeout";
    QTest::newRow("status, no name") << debug_text(zr_reply_status(-1)) << "zr_reply_status(-1)";
    QTest::newRow("kind") << debug_text(zr_framing_kind::length_prefixed) << "zr_framing_kind::length_prefixed";
    QString line;
    QDebug(&line) << "port" << SerialNoError << 3;
    QTest::newRow("in a line") << line.trimmed() << "port SerialNoError 3";
}

void test_request_matching::codes_by_name()
{
    QFETCH(QString, printed);
    QFETCH(QString, expected);
    QCOMPARE(printed, expected);
}

// open() takes a temporary record; on_data_send() takes a QByteArray.
void test_request_matching::const_and_byte_array_overloads()
{
    const QString name = QStringLiteral("loop://overloads");
    QCOMPARE(m_manager->open(zr_test::make_param(name)), 0);
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats(name).open, wait_ms);
    QVERIFY(m_manager->on_data_send(name, QByteArray("hello")));
    QVERIFY(m_manager->on_data_send(name, "world"));
    QTRY_COMPARE_WITH_TIMEOUT(m_data.join(), QByteArray("helloworld"), wait_ms);
    QVERIFY(!m_manager->on_data_send(QStringLiteral("loop://unknown"), QByteArray("x")));

    QList<QByteArray> called;
    const tagSerialParam other = zr_test::make_param(QStringLiteral("loop://with-callback"));
    QCOMPARE(m_manager->open(other, [&](const QString&, QSharedPointer<QByteArray> b) { called << *b; }), 0);
    QTRY_VERIFY_WITH_TIMEOUT(m_manager->stats(other.com_name).open, wait_ms);
    QVERIFY(m_manager->on_data_send(other.com_name, QByteArray("cb")));
    QTRY_COMPARE_WITH_TIMEOUT(called, QList<QByteArray>{"cb"}, wait_ms);
}

VPORT_TEST_MAIN(test_request_matching)
#include "test_request_matching.moc"
