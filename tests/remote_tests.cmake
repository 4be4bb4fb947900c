# SPDX-License-Identifier: MIT
# Ports on other machines, through a real ser2net on 127.0.0.1.
zr_add_test(test_rfc2217 SOURCES test_rfc2217.cpp telnet_model.h LIBS zrserial_remote)
zr_add_test(test_outside_text SOURCES test_outside_text.cpp LIBS zrserial_text)

# A real ser2net started by the test, with a virtual port as its device.
zr_add_test(test_remote_line SOURCES test_remote_line.cpp
  LIBS zrserial_remote zr_ser2net_fixture zr_test_support zrSerial ${ZR_QT}::Network)

# Network names through the public API, against the same ser2net.
zr_add_test(test_remote_ports SOURCES test_remote_ports.cpp support/health_support.h
  LIBS zrSerial zr_ser2net_fixture zr_test_support ${ZR_QT}::Network TIMEOUT 1800)
# A failing QTRY waits three times its timeout; Qt's 5 min per function
# would cut a table of such rows short.
set_property(TEST test_remote_ports APPEND PROPERTY ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=1800000")

# Network ports under floods, resets and odd settings.
zr_add_test(test_remote_limits SOURCES test_remote_limits.cpp support/health_support.h
  LIBS zrSerial zr_ser2net_fixture zr_test_support)
