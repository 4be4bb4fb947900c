// SPDX-License-Identifier: MIT
// The threads of channels that have been told to stop but may still run.
// A host that releases the manager and then leaves main() at once must not
// have channel threads tearing down ports while the process exits.
#ifndef ZR_STOPPED_CHANNELS_H
#define ZR_STOPPED_CHANNELS_H

class QThread;

namespace zr_stopped_channels {

// Called by a channel's stop(), on the manager's thread.
void track(QThread* thread);

// Waits until every tracked thread has finished, then deletes the finished
// thread objects. Gives up waiting after timeout_ms. A stopped channel never
// waits on the manager's thread, so this ends as soon as their ports are
// closed. On the manager's thread only.
void finish_all(int timeout_ms);

} // namespace zr_stopped_channels

#endif // ZR_STOPPED_CHANNELS_H
