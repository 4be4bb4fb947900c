# SPDX-License-Identifier: MIT
# loop://NAME: a line with its transmit tied to its receive.
add_library(zrserial_loop STATIC
  ${CMAKE_CURRENT_LIST_DIR}/zr_loop_line.h ${CMAKE_CURRENT_LIST_DIR}/zr_loop_line.cpp)
target_include_directories(zrserial_loop PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zrserial_loop PUBLIC zrserial_line PRIVATE ${ZR_QT}::SerialPort)
