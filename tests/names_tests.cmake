# SPDX-License-Identifier: MIT
# Ports by path and by USB id, names that wait for their port, line settings
# changed while open: through the rig, and a real ser2net.
zr_add_test(test_port_names SOURCES test_port_names.cpp
  LIBS zrSerial zrserial_local zr_test_support zr_ser2net_fixture ${ZR_QT}::SerialPort TIMEOUT 900)
set_property(TEST test_port_names APPEND PROPERTY ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=900000")
