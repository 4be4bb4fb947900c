// SPDX-License-Identifier: MIT
// The rate a terminal's driver actually runs at. A driver that cannot do
// a rate (a 16550 on a 1.8432 MHz clock above 115200 baud) keeps its old
// one and still reports the change as done; only reading it back tells.
// A pseudo-terminal takes any rate.
//
// Thread contract: reads the terminal only; any thread.
#ifndef ZR_DRIVER_BAUD_H
#define ZR_DRIVER_BAUD_H

// Output rate of the open terminal fd in bits per second; -1 when the
// system cannot say.
int zr_driver_baud_rate(int fd);

#endif // ZR_DRIVER_BAUD_H
