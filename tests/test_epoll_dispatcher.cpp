// SPDX-License-Identifier: MIT
// The channel threads' event loop, on a thread of its own: timers that
// are never early and never re-entered, notifiers that fire on data and
// hang-up and stay quiet otherwise, handlers that drop each other's
// notifiers mid-round, and descriptors that epoll cannot watch.
#include "zr_epoll_dispatcher.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTemporaryFile>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Installs zr_epoll_dispatcher in a separate thread and checks timers and socket notifiers there.
// The test's thread passes functions to loop_thread::run(), which create, change and delete the Qt
// objects on the loop's thread, while the handlers report back through atomic counters. Socket
// pairs supply the readiness: a write makes the other end readable, a close makes it hang up.
// Objects made in the loop are deleted through run() as well, before the locals their handlers
// refer to go away.
constexpr int wait_ms = 10000;

// A thread running the loop; run() executes a function on it and waits.
class loop_thread
{
public:
    loop_thread()
    {
        // A dispatcher has to be set before the thread starts; QThread then owns it and deletes
        // it.
        m_thread.setEventDispatcher(new zr_epoll_dispatcher);
        m_thread.start();
        m_context.moveToThread(&m_thread);
    }
    ~loop_thread()
    {
        m_thread.quit();
        // A QThread must not be destroyed while it runs. The wait also means m_context is
        // destroyed after the loop has ended.
        m_thread.wait();
    }
    void run(const std::function<void()>& f)
    {
        // Blocks until f has returned, which is why callers may capture locals by reference.
        // Called from the loop's own thread it would deadlock.
        QMetaObject::invokeMethod(&m_context, f, Qt::BlockingQueuedConnection);
    }
    QObject* context() { return &m_context; }

private:
    QThread m_thread;
    QObject m_context;
};

// The two connected ends of a stream socket, closed with the object. The numbers stay -1 if none
// were made.
struct descriptor_pair
{
    int fd[2] = {-1, -1};
    descriptor_pair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd); }
    ~descriptor_pair()
    {
        for (int d : fd) {
            if (d >= 0)
                ::close(d);
        }
    }
    void close_end(int k)
    {
        ::close(fd[k]);
        // Forgets the number, so that the destructor does not close it again; by then it could
        // belong to another descriptor.
        fd[k] = -1;
    }
};

} // namespace

class test_epoll_dispatcher : public QObject
{
    Q_OBJECT

private slots:
    void timers_are_never_early_data()
    {
        QTest::addColumn<int>("interval");
        QTest::addColumn<Qt::TimerType>("type");
        for (int interval : {1, 7, 40}) {
            QTest::addRow("precise %d ms", interval) << interval << Qt::PreciseTimer;
            QTest::addRow("coarse %d ms", interval) << interval << Qt::CoarseTimer;
        }
        QTest::addRow("very coarse 40 ms") << 40 << Qt::VeryCoarseTimer;
    }
    void timers_are_never_early()
    {
        QFETCH(int, interval);
        QFETCH(Qt::TimerType, type);
        loop_thread loop;
        constexpr int shots = 5;
        std::atomic<int> fired{0};
        std::atomic<qint64> elapsed{0};
        QTimer* timer = nullptr;
        QElapsedTimer clock;
        loop.run([&] {
            timer = new QTimer;
            timer->setTimerType(type);
            timer->setInterval(interval);
            QObject::connect(timer, &QTimer::timeout, [&] {
                if (++fired == shots) {
                    elapsed = clock.nsecsElapsed();
                    timer->stop();
                }
            });
            // The clock starts before the timer, so the measured time covers the first interval in
            // full.
            clock.start();
            timer->start();
        });
        QTRY_COMPARE_WITH_TIMEOUT(fired.load(), shots, wait_ms);
        // Five shots of 7 ms may not be done before 35 ms, that is 35,000,000 ns. Coarse timers
        // are held to the same limit, and there is no upper one.
        QVERIFY2(elapsed.load() >= qint64(shots) * interval * 1000000,
                 qPrintable(QStringLiteral("%1 shots of %2 ms in %3 ns").arg(shots).arg(interval).arg(elapsed.load())));
        // A timer has to be stopped and deleted on the thread it lives on.
        loop.run([&] { delete timer; });
    }

    void a_timer_is_not_fired_inside_its_own_handler()
    {
        loop_thread loop;
        std::atomic<int> depth{0}, deepest{0}, shots{0}, others{0};
        QTimer *repeating = nullptr, *other = nullptr;
        loop.run([&] {
            repeating = new QTimer;
            other = new QTimer;
            repeating->setInterval(1);
            other->setInterval(1);
            QObject::connect(other, &QTimer::timeout, [&] { ++others; });
            QObject::connect(repeating, &QTimer::timeout, [&] {
                // Depth is 1 in a plain call. A second activation inside the nested loop would
                // make it 2, and deepest would keep that.
                deepest = std::max(deepest.load(), ++depth);
                if (++shots == 1) {
                    // A nested loop: the other timer runs on, this one waits.
                    QEventLoop nested;
                    // 30 ms gives both 1 ms timers many chances to come due while the first
                    // handler is still on the stack.
                    QTimer::singleShot(30, &nested, &QEventLoop::quit);
                    nested.exec();
                }
                --depth;
            });
            repeating->start();
            other->start();
        });
        // Three shots also show that the repeating timer goes on after the nested loop held it
        // back.
        QTRY_VERIFY_WITH_TIMEOUT(shots.load() >= 3, wait_ms);
        QCOMPARE(deepest.load(), 1);
        QVERIFY(others.load() > 1);
        loop.run([&] {
            delete repeating;
            delete other;
        });
    }

    void a_notifier_fires_on_data_and_on_hang_up_only()
    {
        loop_thread loop;
        descriptor_pair pair;
        std::atomic<int> fired{0};
        QSocketNotifier* notifier = nullptr;
        loop.run([&] {
            notifier = new QSocketNotifier(pair.fd[0], QSocketNotifier::Read);
            QObject::connect(notifier, &QSocketNotifier::activated, [&] {
                char buffer[16];
                // A byte gives 1; after the far end closes, read() gives 0. The hang-up lasts, so
                // the notifier has to be disabled or it would fire on every round. That is done
                // before the count goes up, so a test that sees 2 also finds it disabled.
                if (::read(pair.fd[0], buffer, sizeof buffer) <= 0)
                    notifier->setEnabled(false); // the far end is gone
                ++fired;
            });
        });
        QTest::qWait(100);
        QCOMPARE(fired.load(), 0); // quiet while idle
        QCOMPARE(::write(pair.fd[1], "x", 1), ssize_t(1));
        QTRY_COMPARE_WITH_TIMEOUT(fired.load(), 1, wait_ms);
        pair.close_end(1);
        QTRY_COMPARE_WITH_TIMEOUT(fired.load(), 2, wait_ms);
        bool enabled = true;
        loop.run([&] { enabled = notifier->isEnabled(); });
        QVERIFY(!enabled);
        // Disabled, it stays quiet though the hang-up goes on.
        QTest::qWait(50);
        QCOMPARE(fired.load(), 2);
        loop.run([&] { delete notifier; });
    }

    void a_handler_may_drop_the_other_notifiers_of_its_round()
    {
        loop_thread loop;
        descriptor_pair a, b;
        std::atomic<int> reads{0}, writes{0};
        bool wrote = false;
        QSocketNotifier *reader = nullptr, *writer = nullptr;
        loop.run([&] {
            // Both ready in the same round: the reader drops the writer,
            // which must then not be activated.
            reader = new QSocketNotifier(a.fd[0], QSocketNotifier::Read);
            writer = new QSocketNotifier(b.fd[0], QSocketNotifier::Write);
            // The socket is writable from the start. Enabling the writer later, in the same call
            // that writes to the reader's pair, has both ready when the loop looks next.
            writer->setEnabled(false);
            QObject::connect(reader, &QSocketNotifier::activated, [&] {
                char buffer[16];
                (void)::read(a.fd[0], buffer, sizeof buffer);
                ++reads;
                delete writer;
                // Cleared so that the delete at the end of the test does nothing to a notifier
                // already gone.
                writer = nullptr;
            });
            QObject::connect(writer, &QSocketNotifier::activated, [&] { ++writes; });
            writer->setEnabled(true);
            wrote = ::write(a.fd[1], "x", 1) == 1;
        });
        QVERIFY(wrote);
        QTRY_COMPARE_WITH_TIMEOUT(reads.load(), 1, wait_ms);
        loop.run([] {}); // the round is over
        // Either order within the round is accepted: 0 if the reader came first, 1 if the writer
        // did.
        QVERIFY(writes.load() <= 1); // fired at most before the reader's turn
        loop.run([&] {
            delete reader;
            delete writer;
        });
    }

    void a_number_reused_behind_a_notifier_is_watched_anew()
    {
        // A descriptor closed while its notifier still stands leaves the
        // kernel's set; the next descriptor takes its number.
        loop_thread loop;
        // Held by pointer so that both ends can be closed while the notifier on one of them still
        // stands.
        auto first = std::make_unique<descriptor_pair>();
        const int number = first->fd[0];
        QSocketNotifier *stale = nullptr, *fresh = nullptr;
        loop.run([&] { stale = new QSocketNotifier(number, QSocketNotifier::Read); });
        first.reset();
        descriptor_pair second;
        // The system hands out the lowest free number, so the new pair gets the one just released;
        // the test means nothing without that.
        QCOMPARE(second.fd[0], number);
        std::atomic<int> fired{0};
        loop.run([&] {
            fresh = new QSocketNotifier(number, QSocketNotifier::Read);
            QObject::connect(fresh, &QSocketNotifier::activated, [&] {
                char buffer[16];
                (void)::read(number, buffer, sizeof buffer);
                ++fired;
            });
            // Deleted after the fresh notifier was set up on the same number: taking the stale one
            // away must not end the watch for the new one.
            delete stale;
        });
        QCOMPARE(::write(second.fd[1], "x", 1), ssize_t(1));
        QTRY_COMPARE_WITH_TIMEOUT(fired.load(), 1, wait_ms);
        loop.run([&] { delete fresh; });
    }

    void a_regular_file_is_always_ready()
    {
        // epoll refuses regular files; poll calls them ready, and so does this loop.
        QTemporaryFile file;
        // The file is declared before the loop, so its descriptor stays open until the loop's
        // thread has ended.
        QVERIFY(file.open());
        loop_thread loop;
        std::atomic<int> fired{0};
        QSocketNotifier* notifier = nullptr;
        loop.run([&] {
            notifier = new QSocketNotifier(file.handle(), QSocketNotifier::Read);
            QObject::connect(notifier, &QSocketNotifier::activated, [&] {
                // Nothing is read, so the file stays ready and the notifier fires round after
                // round until the third call disables it.
                if (++fired == 3)
                    notifier->setEnabled(false);
            });
        });
        QTRY_COMPARE_WITH_TIMEOUT(fired.load(), 3, wait_ms);
        loop.run([&] { delete notifier; });
        // Checked again after a further trip through the loop: once disabled, the notifier did not
        // fire a fourth time.
        QCOMPARE(fired.load(), 3);
    }
};

QTEST_GUILESS_MAIN(test_epoll_dispatcher)
#include "test_epoll_dispatcher.moc"
