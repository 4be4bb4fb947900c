# Port health and line control: events, statistics, hot-plug, line settings.
set(zr_health_libs zrSerial zr_test_support Qt5::SerialPort)
zr_add_test(test_port_events SOURCES test_port_events.cpp support/health_support.h
            LIBS ${zr_health_libs} TIMEOUT 600)
zr_add_test(test_port_stats SOURCES test_port_stats.cpp support/health_support.h
            LIBS ${zr_health_libs} TIMEOUT 300)
zr_add_test(test_line_settings SOURCES test_line_settings.cpp support/health_support.h
            LIBS ${zr_health_libs} TIMEOUT 300)
zr_add_test(test_line_control SOURCES test_line_control.cpp support/health_support.h
            LIBS ${zr_health_libs} TIMEOUT 900)
