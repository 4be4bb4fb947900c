# SPDX-License-Identifier: MIT
# Modem lines: loop:// ports, the rig's pseudo-terminals, a scripted RFC 2217
# server on 127.0.0.1, and the local watch's thread.
zr_add_test(test_modem_lines SOURCES test_modem_lines.cpp
  LIBS zrSerial zrserial_local zr_scripted_rfc2217 zr_test_support ${ZR_QT}::SerialPort)
