# SPDX-License-Identifier: MIT
# Reopening of ports whose device went away. Slow by nature: it waits on the
# 5 s reconnect timer, and for over two of its periods where nothing may happen.
zr_add_test(test_auto_reconnect SOURCES test_auto_reconnect.cpp
            LIBS zrSerial zr_test_support ${ZR_QT}::SerialPort TIMEOUT 900)
# When to try again, without ports, threads or timers.
zr_add_test(test_reconnect_schedule SOURCES test_reconnect_schedule.cpp LIBS zrserial_channel TIMEOUT 120)
