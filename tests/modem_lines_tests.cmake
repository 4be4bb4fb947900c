# SPDX-License-Identifier: MIT
# Modem lines: loop:// ports, the rig's pseudo-terminals, a scripted RFC 2217
# server on 127.0.0.1, and the local watch's thread.
find_package(${ZR_QT} REQUIRED COMPONENTS Network SerialPort)
add_library(zr_scripted_rfc2217 STATIC support/zr_scripted_rfc2217.h support/zr_scripted_rfc2217.cpp)
target_include_directories(zr_scripted_rfc2217 PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(zr_scripted_rfc2217 PUBLIC ${ZR_QT}::Core ${ZR_QT}::Network)

zr_add_test(test_modem_lines SOURCES test_modem_lines.cpp
  LIBS zrSerial zrserial_local zr_scripted_rfc2217 zr_test_support ${ZR_QT}::SerialPort)
