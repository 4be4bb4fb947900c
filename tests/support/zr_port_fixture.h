// SPDX-License-Identifier: MIT
// Opening a port the way most tests begin: open() and the wait for the
// state code it brings.
#ifndef ZR_PORT_FIXTURE_H
#define ZR_PORT_FIXTURE_H

#include "zr_serial_manager.h"

#include <QString>

namespace zr_test {

constexpr int open_wait_ms = 20000; // generous: shared machines

// Opens param's port, through the signal or with callback, and runs the
// event loop until the first state code for it comes. True when open()
// took the port and that code is SerialNoError; otherwise false, and *why
// tells what came (the codes and the reasons of port_error). Recorders made
// before the call hold the code when it returns.
bool open_port(zr_serial_manager* manager, tagSerialParam param, QString* why,
               const zr_serial_manager::data_callback* callback = nullptr, int timeout_ms = open_wait_ms);

// The same, for a check in one line: empty when the port opened, else why not.
QString open_failure(zr_serial_manager* manager, tagSerialParam param,
                     const zr_serial_manager::data_callback* callback = nullptr, int timeout_ms = open_wait_ms);

} // namespace zr_test

#endif // ZR_PORT_FIXTURE_H
