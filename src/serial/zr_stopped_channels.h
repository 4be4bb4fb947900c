// The threads of channels that have been told to stop but may still run.
// A host that releases the manager and then leaves main() at once must not
// have channel threads tearing down ports while the process exits.
#ifndef ZR_STOPPED_CHANNELS_H
#define ZR_STOPPED_CHANNELS_H

#include <functional>

class QThread;

namespace zr_stopped_channels {

// Called by a channel's stop(), on the manager's thread.
void track(QThread* thread);

// Waits until every tracked thread has finished, calling unblock() between
// short waits (a thread may be blocked on a report to the caller's thread),
// then deletes the finished thread objects and the analysers those channels
// left for deletion on this thread. Gives up waiting after timeout_ms.
// On the manager's thread only.
void finish_all(const std::function<void()>& unblock, int timeout_ms);

} // namespace zr_stopped_channels

#endif // ZR_STOPPED_CHANNELS_H
