# SPDX-License-Identifier: MIT
# Port health and line control: events, statistics, hot-plug, line settings.
set(zr_health_libs zrSerial zr_test_support ${ZR_QT}::SerialPort)
zr_add_test(test_port_events SOURCES test_port_events.cpp support/health_support.h
            LIBS ${zr_health_libs} TIMEOUT 1200)
zr_add_test(test_port_stats SOURCES test_port_stats.cpp support/health_support.h
            LIBS ${zr_health_libs} TIMEOUT 900)
zr_add_test(test_line_settings SOURCES test_line_settings.cpp support/health_support.h
            LIBS ${zr_health_libs} TIMEOUT 900)
zr_add_test(test_line_control SOURCES test_line_control.cpp support/health_support.h
            LIBS ${zr_health_libs} TIMEOUT 1800)
# A failing QTRY waits three times its timeout; Qt's 5 min per function would
# cut a table of such rows short and hide the rows behind them.
set_property(TEST test_port_events test_port_stats test_line_settings test_line_control
             APPEND PROPERTY ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=1800000")
