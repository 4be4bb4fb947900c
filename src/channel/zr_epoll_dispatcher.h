// SPDX-License-Identifier: MIT
// The channel threads' event loop, over epoll. Qt's own loops hand the
// kernel every descriptor of the thread at every wake-up (poll), and a
// terminal that has no input then waits on the kernel's tty work queue:
// with many threads polling many quiet ports at once, they spend their
// time contending for that queue's lock. epoll asks only the descriptors
// that signalled.
//
// What the loop keeps of Qt's contract: posted events first, then the
// ready descriptors (read, write and exception notifiers, activated as
// Qt's Unix loop does, hang-up and error included), then the due timers;
// a timer is never fired early, nor again while its own handler runs a
// nested loop. Every timer is kept to the millisecond, whatever its type.
//
// Thread contract: made on any thread, then used by the one thread it is
// given to; wakeUp() and interrupt() from any thread.
#ifndef ZR_EPOLL_DISPATCHER_H
#define ZR_EPOLL_DISPATCHER_H

#include <QAbstractEventDispatcher>
#include <QHash>
#include <QString>

#include <atomic>
#include <chrono>
#include <utility>
#include <vector>

#include <sys/epoll.h>

class zr_epoll_dispatcher final : public QAbstractEventDispatcher
{
    Q_OBJECT
public:
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    using interval_type = qint64;
#else
    using interval_type = int;
#endif

    // Makes its two descriptors; when the system refuses them, failure()
    // says what ran out and the loop must not be used.
    zr_epoll_dispatcher();
    ~zr_epoll_dispatcher() override;

    const QString& failure() const { return m_failure; }

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    bool hasPendingEvents() override;
    void flush() override {}
#endif

    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;

    void registerTimer(int timer_id, interval_type interval, Qt::TimerType type, QObject* object) override;
    bool unregisterTimer(int timer_id) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timer_id) override;

    void wakeUp() override;
    void interrupt() override;

private:
    using clock = std::chrono::steady_clock;

    struct watched
    {
        QSocketNotifier* read = nullptr;
        QSocketNotifier* write = nullptr;
        QSocketNotifier* exception = nullptr;
        unsigned events = 0; // as last given to epoll
        bool always_ready = false; // one epoll refuses, as a regular file
    };
    struct timer
    {
        int id;
        interval_type interval;
        Qt::TimerType type;
        QObject* object;
        clock::time_point due;
        bool firing = false;
    };

    // renew: tell the set even if the kinds are unchanged.
    void update_interest(int fd, watched& w, bool renew);
    int wait_timeout_ms() const;
    int activate_descriptors(const std::vector<epoll_event>& ready_events, int ready);
    int activate_always_ready();
    int activate_timers();
    std::vector<timer>::iterator find_timer(int timer_id);

    int m_epoll = -1;
    int m_wake = -1; // an eventfd
    QString m_failure;
    std::atomic<int> m_wake_pending{0};
    std::atomic<bool> m_interrupt{false};

    QHash<int, watched> m_watched; // by descriptor
    std::vector<timer> m_timers; // few: a thread's ports' own
    std::vector<int> m_always_ready; // descriptors epoll refused
    std::vector<std::pair<clock::time_point, int>> m_due; // scratch: due in one pass, likewise
    std::vector<epoll_event> m_events; // scratch: epoll's answer, kept between rounds
};

#endif // ZR_EPOLL_DISPATCHER_H
