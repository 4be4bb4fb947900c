# SPDX-License-Identifier: MIT
# Captures of a port's traffic. The record format alone (no threads, no
# files, no QObject), for the replay tool, tests and fuzzing; then the
# writer thread and the tap a channel feeds.
add_library(zrserial_pcap STATIC capture/zr_pcap.h capture/zr_pcap.cpp)
target_include_directories(zrserial_pcap PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/capture)
target_link_libraries(zrserial_pcap PUBLIC ${ZR_QT}::Core PRIVATE ${ZR_QT}::SerialPort)

add_library(zrserial_capture STATIC
  capture/zr_capture_file.h capture/zr_capture_file_unix.cpp
  capture/zr_capture_writer.h capture/zr_capture_writer.cpp
  capture/zr_capture_tap.h capture/zr_capture_tap.cpp)
target_link_libraries(zrserial_capture PUBLIC zrserial_pcap Threads::Threads)
