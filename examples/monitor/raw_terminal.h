// SPDX-License-Identifier: MIT
// The user's terminal in raw mode while the monitor runs interactively, so
// that keys reach the device as they are typed. The terminal's own settings
// come back on every way out: restore(), exit(), and the signal handlers,
// which call restore() themselves (it is async-signal-safe).
#ifndef RAW_TERMINAL_H
#define RAW_TERMINAL_H

#include <QString>

namespace raw_terminal {

// Raw input on fd (no line editing, echo or signal keys); output keeps its
// line-end translation. False, with *error set, when fd is no terminal or
// refuses. Main thread only.
bool enter(int fd, QString* error);
// Puts back what enter() found; harmless when nothing is changed.
void restore();

} // namespace raw_terminal

#endif // RAW_TERMINAL_H
