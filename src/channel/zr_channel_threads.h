// SPDX-License-Identifier: MIT
// The threads channels run on. A thread carries up to channels_per_thread
// channels and a new one starts only when all are full, so a port costs the
// work it brings rather than a thread's wake-ups of its own: at line rate,
// one wake-up serves every port that has data by then.
//
// A name stays on one thread while any channel of that name lives. The
// manager stops the old channel before it starts the new one, so the old
// one's teardown is queued on that thread ahead of the new one's open and
// the port is let go before it is asked for again.
//
// A thread left with no channel ends, and the thread object is deleted, on
// the thread that started it, once that thread is back in its event loop.
// That thread is the one that posts to the channels, and Qt 5 wakes the
// receiving thread's loop just after handing it the event: a thread that
// took the event and ended at once could delete its loop under that wake-up.
#ifndef ZR_CHANNEL_THREADS_H
#define ZR_CHANNEL_THREADS_H

class QString;
class QThread;

namespace zr_channel_threads {

constexpr int channels_per_thread = 16;

// A running thread for a channel of this name, counted for it. Any thread.
// nullptr when a thread was needed and could not be started (no
// descriptors for its event loop, or no thread from the system); refusal
// then says what ran out. Nothing is counted then, and a later call tries
// afresh.
QThread* take(const QString& name, QString* refusal = nullptr);

// The channel taken for name is gone. Any thread; on its own thread once
// the channel has been destroyed there.
void give_back(QThread* thread, const QString& name);

// On: the thread that starts threads is about to wait for them to end (it
// posts nothing meanwhile), so threads left with no channel end at once,
// those queued to end included. Off: their end is queued again.
void end_at_once(bool on);

} // namespace zr_channel_threads

#endif // ZR_CHANNEL_THREADS_H
