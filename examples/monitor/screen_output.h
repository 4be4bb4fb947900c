// SPDX-License-Identifier: MIT
// Writing what the monitor shows: to standard output, standard error and
// the log, each a file descriptor written whole or not at all.
#ifndef SCREEN_OUTPUT_H
#define SCREEN_OUTPUT_H

#include <QByteArray>
#include <QString>

namespace screen_output {

// Writes bytes to fd whole, through interrupted calls and, on a descriptor
// someone left non-blocking, waiting for room. False, with *error set to
// the system's words ("No space left on device"), when a write fails.
bool write_all(int fd, const QByteArray& bytes, QString* error);

// Whether the character set of the locale (LC_CTYPE, as setlocale(LC_ALL,
// "") took it from the environment) is UTF-8.
bool locale_is_utf8();

} // namespace screen_output

#endif // SCREEN_OUTPUT_H
