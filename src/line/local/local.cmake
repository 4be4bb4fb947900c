# SPDX-License-Identifier: MIT
# Ports of this system: QSerialPort, and what only the system can tell.
add_library(zrserial_local STATIC
  ${CMAKE_CURRENT_LIST_DIR}/zr_local_line.h ${CMAKE_CURRENT_LIST_DIR}/zr_local_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zr_local_os.h ${CMAKE_CURRENT_LIST_DIR}/zr_local_os_unix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zr_modem_watch.h ${CMAKE_CURRENT_LIST_DIR}/zr_modem_watch_unix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zr_local_names.h ${CMAKE_CURRENT_LIST_DIR}/zr_local_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zr_usb_sysfs.h ${CMAKE_CURRENT_LIST_DIR}/zr_usb_sysfs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zr_driver_baud.h ${CMAKE_CURRENT_LIST_DIR}/zr_driver_baud_linux.cpp)
target_include_directories(zrserial_local PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zrserial_local PUBLIC zrserial_line ${ZR_QT}::SerialPort)
find_package(Threads REQUIRED)
target_link_libraries(zrserial_local PUBLIC Threads::Threads PRIVATE zrserial_thread_list)
