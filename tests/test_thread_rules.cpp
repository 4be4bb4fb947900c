// SPDX-License-Identifier: MIT
// The manager's thread as a host meets it: instance() called before the
// QCoreApplication exists, and a manager whose creating thread has ended.
#include "zr_test_support.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QtTest>

#include <thread>

using manager_singleton = zr_singleton<zr_serial_manager>;

namespace {

constexpr int timeout_ms = 15000;
const QString watched_port = QStringLiteral("ttyUSB3");

// The manager made by a thread that has ended by the time this returns.
zr_serial_manager* manager_of_ended_thread()
{
    zr_serial_manager* made = nullptr;
    std::thread creator([&] { made = manager_singleton::instance(); });
    creator.join();
    return made;
}

} // namespace

class test_thread_rules : public QObject
{
    Q_OBJECT
public:
    explicit test_thread_rules(QStringList before_application)
        : m_before_application(std::move(before_application))
    {
    }

private slots:
    // These two use the manager main() made before the application.
    void instance_before_application_is_quiet();
    void port_watch_starts_with_the_event_loop();

    void ended_thread_refusal_says_why_data();
    void ended_thread_refusal_says_why();
    void ended_thread_manager_can_be_released();

    void cleanup() { manager_singleton::uninstance(); }

private:
    const QStringList m_before_application;
};

void test_thread_rules::instance_before_application_is_quiet()
{
    QCOMPARE(m_before_application, QStringList());
}

void test_thread_rules::port_watch_starts_with_the_event_loop()
{
    VPORT_REQUIRE();
    zr_serial_manager* manager = manager_singleton::instance();
    QSignalSpy added(manager->events(), &zr_port_events::port_added);
    QSignalSpy removed(manager->events(), &zr_port_events::port_removed);
    auto device = vport::plug(watched_port);
    QVERIFY(device);
    QTRY_VERIFY_WITH_TIMEOUT(!added.isEmpty(), timeout_ms);
    QCOMPARE(added.first().first().toString(), watched_port);
    device->unplug();
    QTRY_VERIFY_WITH_TIMEOUT(!removed.isEmpty(), timeout_ms);
    QCOMPARE(removed.first().first().toString(), watched_port);
}

void test_thread_rules::ended_thread_refusal_says_why_data()
{
    QTest::addColumn<QString>("call");
    for (const char* call : {"open", "close", "getcomNames", "stats", "set_dtr"})
        QTest::newRow(call) << QString::fromLatin1(call);
}

// Every later call fails, and the warning tells the host what to change
// instead of naming a thread Qt no longer knows.
void test_thread_rules::ended_thread_refusal_says_why()
{
    QFETCH(QString, call);
    manager_singleton::uninstance();
    zr_serial_manager* manager = manager_of_ended_thread();
    QVERIFY(manager);

    zr_test::warning_capture warnings;
    tagSerialParam param = zr_test::make_param(watched_port);
    bool failed = false;
    if (call == "open")
        failed = manager->open(param) == -1;
    else if (call == "close")
        failed = manager->close(watched_port) == -1;
    else if (call == "getcomNames")
        failed = manager->getcomNames().isEmpty();
    else if (call == "stats")
        failed = !manager->stats(watched_port).open;
    else if (call == "set_dtr")
        failed = !manager->set_dtr(watched_port, true);
    QVERIFY(failed);
    const QString expected = QStringLiteral("called off the manager's thread, which has ended: the manager must be "
                                            "created (by the first instance() call) on a thread that outlives its "
                                            "use -  zr_serial_manager::")
                             + call;
    QCOMPARE(warnings.texts(), QStringList{expected});
}

// Nothing runs on an ended thread, so the host's thread may release the
// manager; a new instance() then belongs to the host's thread.
void test_thread_rules::ended_thread_manager_can_be_released()
{
    manager_singleton::uninstance();
    zr_serial_manager* stale = manager_of_ended_thread();
    QVERIFY(stale);
    zr_test::warning_capture warnings;
    manager_singleton::uninstance();
    QCOMPARE(warnings.texts(), QStringList());

    zr_serial_manager* fresh = manager_singleton::instance();
    QCOMPARE(fresh->thread(), QThread::currentThread());
    QCOMPARE(fresh->getcomNames(), QStringList());
    QCOMPARE(warnings.texts(), QStringList());
}

int main(int argc, char** argv)
{
    vport::enter_sandbox();
    QStringList before_application;
    {
        zr_test::warning_capture warnings;
        manager_singleton::instance();
        before_application = warnings.texts();
    }
    QCoreApplication app(argc, argv);
    test_thread_rules tc(before_application);
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "test_thread_rules.moc"
