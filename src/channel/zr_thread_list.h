// SPDX-License-Identifier: MIT
// The library's own threads as the system lists them. A thread that has
// been joined, or whose QThread has finished, can still be listed (in
// /proc/self/task) for a moment, until the kernel has reaped it; a host
// that counts threads after uninstance() must not see them there.
#ifndef ZR_THREAD_LIST_H
#define ZR_THREAD_LIST_H

namespace zr_thread_list {

// Called last on a thread the library started, as it leaves.
void note_leaving();

// A thread nothing joins (a detached one) is about to start, or did not
// start after all. Such a thread calls note_detached_leaving() last;
// wait_for_leavers() waits for it to get there.
void note_starting();
void note_not_started();
void note_detached_leaving();

// Waits until every detached thread has left and every thread noted as
// leaving is gone from the system's list, for timeout_ms at most, and
// forgets those that are gone. Any thread.
void wait_for_leavers(int timeout_ms);

} // namespace zr_thread_list

#endif // ZR_THREAD_LIST_H
