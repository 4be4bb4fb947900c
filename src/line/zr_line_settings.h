// Which line settings of a parameter record this system can apply. A port
// opened with one it cannot would silently run with another (Linux takes
// 1.5 stop bits as 1), so such an open is refused instead.
#ifndef ZR_LINE_SETTINGS_H
#define ZR_LINE_SETTINGS_H

#include "zr_serial_manager.h"

// Empty when every setting can be applied; otherwise the reason, naming the
// setting. Custom baud rates are allowed.
QString line_settings_refusal(const tagSerialParam& param);

#endif // ZR_LINE_SETTINGS_H
