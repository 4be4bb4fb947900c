// SPDX-License-Identifier: MIT
// Makes the line a name selects (see zr_line_names.h).
#ifndef ZR_LINE_FACTORY_H
#define ZR_LINE_FACTORY_H

#include "zr_line.h"
#include "zr_line_names.h"

// Null for a name that is not well formed. On the thread the line is to
// live on.
zr_line* zr_make_line(const zr_line_name& name, QObject* parent);

#endif // ZR_LINE_FACTORY_H
