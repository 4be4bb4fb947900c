// SPDX-License-Identifier: MIT
#include "zr_port_lease.h"

#include <QHash>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

struct zr_port_lease::state
{
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
};

namespace {

struct lease_registry
{
    std::mutex mutex;
    QHash<QString, std::weak_ptr<zr_port_lease::state>> newest;
    int sweep_at = 64; // the size at which names without a lease are dropped
};

// Never destroyed: channel threads may still release leases while the
// process exits.
lease_registry& registry()
{
    static lease_registry* instance = new lease_registry;
    return *instance;
}

} // namespace

zr_port_lease::zr_port_lease(const QString& name)
    : m_own(std::make_shared<state>())
{
    lease_registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto& newest = reg.newest[name];
    m_previous = newest.lock();
    newest = m_own;
    // Names whose every lease is gone would otherwise pile up. Swept when
    // the table has doubled since the last sweep, so many live leases cost
    // each new one a constant share, not a walk over all of them.
    if (reg.newest.size() > reg.sweep_at) {
        for (auto it = reg.newest.begin(); it != reg.newest.end();)
            it = it.value().expired() ? reg.newest.erase(it) : std::next(it);
        reg.sweep_at = std::max(64, 2 * int(reg.newest.size()));
    }
}

zr_port_lease::~zr_port_lease()
{
    release();
}

bool zr_port_lease::wait_for_previous(int timeout_ms)
{
    if (!m_previous)
        return true;
    bool released;
    {
        std::unique_lock<std::mutex> lock(m_previous->mutex);
        released = m_previous->released_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                                     [this] { return m_previous->released; });
    }
    m_previous.reset();
    return released;
}

void zr_port_lease::release()
{
    m_previous.reset();
    if (!m_own)
        return;
    {
        std::lock_guard<std::mutex> lock(m_own->mutex);
        m_own->released = true;
    }
    m_own->released_cv.notify_all();
    m_own.reset();
}
