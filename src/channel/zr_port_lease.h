// SPDX-License-Identifier: MIT
// Hands a port name from one channel to the next. A channel's port is closed
// on the channel's thread some time after the manager has stopped it, so a
// channel opened right after under the same name waits (for a bounded time)
// until the one before it has let go of the port. Both run on one thread,
// the old one's teardown queued first (zr_channel_threads.h), so the wait
// normally finds the port let go already.
#ifndef ZR_PORT_LEASE_H
#define ZR_PORT_LEASE_H

#include <QString>

#include <memory>

class zr_port_lease
{
public:
    // Queues behind the newest lease on name. Cheap; any thread.
    explicit zr_port_lease(const QString& name);
    // Releases, if release() has not been called.
    ~zr_port_lease();

    zr_port_lease(const zr_port_lease&) = delete;
    zr_port_lease& operator=(const zr_port_lease&) = delete;

    // Waits until the lease before this one is released; false on timeout.
    bool wait_for_previous(int timeout_ms);
    // Lets the next lease on the same name go ahead.
    void release();

    struct state; // shared by a lease and the one queued behind it

private:
    std::shared_ptr<state> m_previous;
    std::shared_ptr<state> m_own;
};

#endif // ZR_PORT_LEASE_H
