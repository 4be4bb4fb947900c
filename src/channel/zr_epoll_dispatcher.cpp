// SPDX-License-Identifier: MIT
#include "zr_epoll_dispatcher.h"

#include "zr_channel_threads_os.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

constexpr int events_per_wait = 64;

// As Qt's Unix loop reads poll's answer: a hang-up or an error wakes
// every kind of notifier, so that its owner finds out.
constexpr unsigned read_events = EPOLLIN | EPOLLHUP | EPOLLERR;
constexpr unsigned write_events = EPOLLOUT | EPOLLHUP | EPOLLERR;
constexpr unsigned exception_events = EPOLLPRI | EPOLLHUP | EPOLLERR;

QString why_not(const char* what, int error)
{
    if (error == EMFILE)
        return zr_channel_threads::os::out_of_descriptors_text();
    return QStringLiteral("cannot start a thread's event loop: %1: %2")
        .arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(error)));
}

int ms_until(std::chrono::steady_clock::time_point due, std::chrono::steady_clock::time_point now)
{
    if (due <= now)
        return 0;
    // Rounded up: a timer must not fire early.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    return ms > INT_MAX ? INT_MAX : int(ms);
}

void send_activation(QSocketNotifier* notifier)
{
    QEvent event(QEvent::SockAct);
    QCoreApplication::sendEvent(notifier, &event);
}

} // namespace

zr_epoll_dispatcher::zr_epoll_dispatcher()
    : m_events(events_per_wait)
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0) {
        m_failure = why_not("epoll", errno);
        return;
    }
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) {
        m_failure = why_not("eventfd", errno);
        return;
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = m_wake;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &e) != 0)
        m_failure = why_not("epoll_ctl", errno);
}

zr_epoll_dispatcher::~zr_epoll_dispatcher()
{
    if (m_wake >= 0)
        ::close(m_wake);
    if (m_epoll >= 0)
        ::close(m_epoll);
}

bool zr_epoll_dispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    m_interrupt.store(false);
    emit awake();
    QCoreApplication::sendPostedEvents();

    const bool can_wait = (flags & QEventLoop::WaitForMoreEvents) && !m_interrupt.load();
    if (can_wait)
        emit aboutToBlock();
    if (m_interrupt.load())
        return false;

    const bool with_timers = !(flags & QEventLoop::X11ExcludeTimers);
    const bool with_notifiers = !(flags & QEventLoop::ExcludeSocketNotifiers);
    int timeout = 0;
    if (can_wait)
        timeout = with_timers ? wait_timeout_ms() : -1;
    if (with_notifiers && !m_always_ready.empty())
        timeout = 0;

    // A handler may run a nested loop: each level waits into a buffer of
    // its own, the outermost one's kept for the next round.
    std::vector<epoll_event> events;
    events.swap(m_events);
    if (events.empty())
        events.resize(events_per_wait);
    int ready = 0;
    if (with_notifiers) {
        ready = ::epoll_wait(m_epoll, events.data(), int(events.size()), timeout);
    } else {
        // Only the wake-up: the ports' descriptors would answer at once.
        pollfd wake{m_wake, POLLIN, 0};
        if (::poll(&wake, 1, timeout) > 0) {
            events[0].data.fd = m_wake;
            events[0].events = EPOLLIN;
            ready = 1;
        }
    }
    int activated = ready > 0 ? activate_descriptors(events, ready) : 0;
    if (m_events.empty())
        m_events.swap(events);
    if (with_notifiers)
        activated += activate_always_ready();
    if (with_timers)
        activated += activate_timers();
    return activated > 0;
}

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
bool zr_epoll_dispatcher::hasPendingEvents()
{
    // Every posted event wakes the loop, so a wake-up not yet taken tells.
    return m_wake_pending.load() != 0;
}
#endif

int zr_epoll_dispatcher::activate_descriptors(const std::vector<epoll_event>& ready_events, int ready)
{
    int activated = 0;
    for (int k = 0; k < ready; ++k) {
        const int fd = ready_events[size_t(k)].data.fd;
        const unsigned events = ready_events[size_t(k)].events;
        if (fd == m_wake) {
            std::uint64_t count = 0;
            if (::read(m_wake, &count, sizeof count) < 0) {
                // EAGAIN: another read took it; nothing else can fail here.
            }
            m_wake_pending.store(0);
            ++activated;
            continue;
        }
        // Each kind is looked up again: a handler may have dropped or
        // replaced the others.
        for (QSocketNotifier* watched::*kind : {&watched::read, &watched::write, &watched::exception}) {
            const unsigned wanted = kind == &watched::read ? read_events
                                    : kind == &watched::write ? write_events
                                                              : exception_events;
            if (!(events & wanted))
                continue;
            const auto w = m_watched.constFind(fd);
            if (w == m_watched.constEnd() || !((*w).*kind))
                continue;
            send_activation((*w).*kind);
            ++activated;
        }
    }
    return activated;
}

int zr_epoll_dispatcher::activate_always_ready()
{
    if (m_always_ready.empty())
        return 0;
    // Descriptors epoll cannot watch (regular files) are always ready, as
    // poll would say; a copy, for handlers change the list.
    const std::vector<int> fds = m_always_ready;
    int activated = 0;
    for (const int fd : fds) {
        for (QSocketNotifier* watched::*kind : {&watched::read, &watched::write}) {
            const auto w = m_watched.constFind(fd);
            if (w == m_watched.constEnd() || !(*w).always_ready || !((*w).*kind))
                continue;
            send_activation((*w).*kind);
            ++activated;
        }
    }
    return activated;
}

void zr_epoll_dispatcher::registerSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = int(notifier->socket());
    watched& w = m_watched[fd];
    switch (notifier->type()) {
    case QSocketNotifier::Read: w.read = notifier; break;
    case QSocketNotifier::Write: w.write = notifier; break;
    case QSocketNotifier::Exception: w.exception = notifier; break;
    }
    // Told to the set even when the kinds are the same: the number may be
    // a new descriptor's, the old one closed (and so gone from the set)
    // before its notifier was dropped.
    update_interest(fd, w, true);
}

void zr_epoll_dispatcher::unregisterSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = int(notifier->socket());
    const auto found = m_watched.find(fd);
    if (found == m_watched.end())
        return;
    watched& w = *found;
    for (QSocketNotifier* watched::*kind : {&watched::read, &watched::write, &watched::exception}) {
        if (w.*kind == notifier)
            w.*kind = nullptr;
    }
    update_interest(fd, w, false);
    if (!w.read && !w.write && !w.exception)
        m_watched.erase(found);
}

void zr_epoll_dispatcher::update_interest(int fd, watched& w, bool renew)
{
    const unsigned events = (w.read ? unsigned(EPOLLIN) : 0u) | (w.write ? unsigned(EPOLLOUT) : 0u) |
                            (w.exception ? unsigned(EPOLLPRI) : 0u);
    if (w.always_ready) {
        if (events == 0) {
            w.always_ready = false;
            m_always_ready.erase(std::remove(m_always_ready.begin(), m_always_ready.end(), fd),
                                 m_always_ready.end());
        }
        return;
    }
    if (events == w.events && !renew)
        return;
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    if (events == 0) {
        // Fails only for a descriptor already closed, which left the set then.
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, &e);
    } else if (::epoll_ctl(m_epoll, w.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &e) != 0) {
        // The descriptor may have been closed and its number reused behind
        // the notifier's back: the set's own view is the one to follow.
        const int error = errno;
        if (error == EEXIST)
            ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &e);
        else if (error == ENOENT)
            ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &e);
        else if (error == EPERM) {
            w.always_ready = true;
            m_always_ready.push_back(fd);
        } else {
            qWarning("zrSerial: a descriptor (%d) cannot be watched: %s", fd, std::strerror(error));
        }
    }
    w.events = w.always_ready ? 0 : events;
}

void zr_epoll_dispatcher::registerTimer(int timer_id, interval_type interval, Qt::TimerType type, QObject* object)
{
    m_timers.push_back({timer_id, interval, type, object, clock::now() + std::chrono::milliseconds(interval)});
}

bool zr_epoll_dispatcher::unregisterTimer(int timer_id)
{
    const auto t = find_timer(timer_id);
    if (t == m_timers.end())
        return false;
    m_timers.erase(t);
    return true;
}

bool zr_epoll_dispatcher::unregisterTimers(QObject* object)
{
    const auto kept = std::remove_if(m_timers.begin(), m_timers.end(),
                                     [object](const timer& t) { return t.object == object; });
    const bool any = kept != m_timers.end();
    m_timers.erase(kept, m_timers.end());
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo> zr_epoll_dispatcher::registeredTimers(QObject* object) const
{
    QList<TimerInfo> out;
    for (const timer& t : m_timers) {
        if (t.object == object)
            out.append(TimerInfo(t.id, int(t.interval), t.type));
    }
    return out;
}

int zr_epoll_dispatcher::remainingTime(int timer_id)
{
    const auto t = find_timer(timer_id);
    return t == m_timers.end() ? -1 : ms_until(t->due, clock::now());
}

std::vector<zr_epoll_dispatcher::timer>::iterator zr_epoll_dispatcher::find_timer(int timer_id)
{
    return std::find_if(m_timers.begin(), m_timers.end(), [timer_id](const timer& t) { return t.id == timer_id; });
}

int zr_epoll_dispatcher::wait_timeout_ms() const
{
    bool any = false;
    clock::time_point first{};
    for (const timer& t : m_timers) {
        // One whose handler runs a nested loop is not due again until it returns.
        if (t.firing)
            continue;
        if (!any || t.due < first)
            first = t.due;
        any = true;
    }
    return any ? ms_until(first, clock::now()) : -1;
}

int zr_epoll_dispatcher::activate_timers()
{
    const clock::time_point now = clock::now();
    // As with the descriptors' buffer: a nested loop's pass takes its own.
    std::vector<std::pair<clock::time_point, int>> due_now;
    due_now.swap(m_due);
    due_now.clear();
    for (const timer& t : m_timers) {
        if (!t.firing && t.due <= now)
            due_now.push_back({t.due, t.id});
    }
    std::sort(due_now.begin(), due_now.end());
    int activated = 0;
    for (const auto& due : due_now) {
        // Looked up again: an earlier handler may have stopped this one.
        auto t = find_timer(due.second);
        if (t == m_timers.end() || t->firing)
            continue;
        t->due += std::chrono::milliseconds(t->interval);
        if (t->due < now)
            t->due = now + std::chrono::milliseconds(t->interval);
        t->firing = true;
        QObject* const object = t->object;
        QTimerEvent event(due.second);
        QCoreApplication::sendEvent(object, &event);
        t = find_timer(due.second);
        if (t != m_timers.end())
            t->firing = false;
        ++activated;
    }
    if (m_due.empty())
        m_due.swap(due_now);
    return activated;
}

void zr_epoll_dispatcher::wakeUp()
{
    if (m_wake_pending.exchange(1) != 0)
        return;
    const std::uint64_t one = 1;
    if (::write(m_wake, &one, sizeof one) < 0) {
        // EAGAIN: the counter is full, so the loop is woken anyway.
    }
}

void zr_epoll_dispatcher::interrupt()
{
    m_interrupt.store(true);
    wakeUp();
}
