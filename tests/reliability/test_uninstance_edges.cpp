// SPDX-License-Identifier: MIT
// uninstance() from inside the teardown it runs, and what it leaves behind:
// a reply callback the manager's end runs may release the manager again,
// and no thread the manager started is still listed by the system once
// uninstance() has returned.
#include "reliability_support.h"

#include <QSet>
#include <QtTest>

#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>

namespace {

QSet<QString> listed_threads()
{
    const QStringList ids = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return QSet<QString>(ids.begin(), ids.end());
}

// A deadlock must fail the test rather than hang it: past its time the
// watchdog says what hung and ends the process.
class watchdog
{
public:
    watchdog(int timeout_ms, const char* what)
        : m_thread([this, timeout_ms, what] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_done.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return m_stop; })) {
                std::fprintf(stderr, "FAIL! watchdog: %s (still running after %d ms)\n", what, timeout_ms);
                std::fflush(stderr);
                std::_Exit(3);
            }
        })
    {
    }
    ~watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_done.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_stop = false;
    std::thread m_thread;
};

zr_framing lines()
{
    zr_framing f;
    f.kind = zr_framing_kind::lines;
    return f;
}

bool wait_open(zr_serial_manager* manager, const QString& name)
{
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        if (manager->stats(name).open)
            return true;
        QTest::qWait(5);
    }
    return false;
}

// The calling thread runs before any thread of ordinary policy while this
// lives (where the system allows it: root, or CAP_SYS_NICE): woken by a
// thread that is ending, it looks at the list while that thread may still
// be on its way out, the moment the library must wait for.
class ahead_of_others
{
public:
    ahead_of_others()
    {
        m_ok = ::pthread_getschedparam(::pthread_self(), &m_policy, &m_param) == 0;
        sched_param top{};
        top.sched_priority = 1;
        m_ok = m_ok && ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &top) == 0;
    }
    ~ahead_of_others()
    {
        if (m_ok)
            ::pthread_setschedparam(::pthread_self(), m_policy, &m_param);
    }

private:
    int m_policy = SCHED_OTHER;
    sched_param m_param{};
    bool m_ok = false;
};

} // namespace

class test_uninstance_edges : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { zr_singleton<zr_serial_manager>::uninstance(); }

    void reply_callback_of_the_end_releases_again();
    void no_thread_listed_after_uninstance();
};

// The manager's end ends pending requests as closed and runs their
// callbacks; one that calls uninstance() used to wait for the lock the
// outer uninstance() held for ever.
void test_uninstance_edges::reply_callback_of_the_end_releases_again()
{
    zr_serial_manager* manager = zr_singleton<zr_serial_manager>::instance();
    const QString name = QStringLiteral("loop://reentry");
    tagSerialParam param = zr_test::make_param(name);
    QCOMPARE(manager->open(param), 0);
    QVERIFY(manager->set_framing(name, lines()));
    QVERIFY(wait_open(manager, name));

    QList<int> statuses;
    // Sent, and echoed, but the echo reaches this thread only through its
    // event loop, which does not run before uninstance(): still pending.
    const quint64 id = manager->request(name, "ping", 60000, [&](quint64, zr_reply_status status, QSharedPointer<QByteArray>) {
        statuses << int(status);
        zr_singleton<zr_serial_manager>::uninstance();
    });
    QVERIFY(id != 0);
    {
        watchdog dog(60000, "uninstance() in a reply callback that the manager's end ran");
        zr_singleton<zr_serial_manager>::uninstance();
    }
    QCOMPARE(statuses, QList<int>{int(zr_reply_closed)});

    // A manager of its own afterwards, working as any.
    manager = zr_singleton<zr_serial_manager>::instance();
    QCOMPARE(manager->open(param), 0);
    QVERIFY(wait_open(manager, name));
}

// Joined threads stay listed until the kernel has reaped them; the host
// that counts its threads after uninstance() sees only its own.
void test_uninstance_edges::no_thread_listed_after_uninstance()
{
    // Every 16 ports share a thread; frame and raw ports alike.
    const int ports = 32;
    const int rounds = zr_reliability::sanitized ? 50 : 200;
    for (int round = 0; round < rounds; ++round) {
        const QSet<QString> before = listed_threads();
        zr_serial_manager* manager = zr_singleton<zr_serial_manager>::instance();
        QStringList names;
        for (int i = 0; i < ports; ++i) {
            names << QStringLiteral("loop://threads-%1").arg(i);
            tagSerialParam param = zr_test::make_param(names.last(), i % 2);
            QCOMPARE(manager->open(param), 0);
        }
        for (const QString& name : names)
            QVERIFY(wait_open(manager, name));
        QSet<QString> left;
        {
            ahead_of_others first;
            zr_singleton<zr_serial_manager>::uninstance();
            left = listed_threads() - before;
        }
        QVERIFY2(left.isEmpty(), qPrintable(QStringLiteral("round %1: %2 threads still listed: %3")
                                                .arg(round).arg(left.size()).arg(QStringList(left.values()).join(' '))));
    }
}

QTEST_GUILESS_MAIN(test_uninstance_edges)

#include "test_uninstance_edges.moc"
