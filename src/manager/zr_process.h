// SPDX-License-Identifier: MIT
// Which process this is, as the system numbers it: a forked child differs
// from its parent. One implementation per system (zr_process_unix.cpp here).
#ifndef ZR_PROCESS_H
#define ZR_PROCESS_H

#include <QtGlobal>

qint64 zr_this_process();

#endif // ZR_PROCESS_H
