// SPDX-License-Identifier: MIT
// The warning for a host call refused because it came off the manager's
// thread. Called on the refusing (host's) thread; only writes the warning.
#ifndef ZR_THREAD_REFUSAL_H
#define ZR_THREAD_REFUSAL_H

class QObject;
class QThread;

// Whether the call runs on manager's thread; if not, writes the warning
// below and returns false. call is the method alone, e.g. "open".
bool zr_on_manager_thread(const QObject* manager, const char* call);

// owner is the manager's thread, nullptr once that thread has ended (Qt
// forgets an ended thread that it did not start); call names the refused
// call, e.g. "zr_serial_manager::open".
void zr_warn_off_thread(const QThread* owner, const char* call);

// Whether the manager's thread has ended, so that nothing runs there again.
bool zr_thread_has_ended(const QThread* owner);

#endif // ZR_THREAD_REFUSAL_H
