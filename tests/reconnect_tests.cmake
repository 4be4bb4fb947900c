# SPDX-License-Identifier: MIT
# Reopening of ports whose device went away. Slow by nature: it waits on the
# 5 s reconnect timer, and for over two of its periods where nothing may happen.
zr_add_test(test_auto_reconnect SOURCES test_auto_reconnect.cpp
            LIBS zrSerial zr_test_support ${ZR_QT}::SerialPort TIMEOUT 900)
