# SPDX-License-Identifier: MIT
# Captures of a port's traffic, and captures played back as the device.
zr_add_test(test_pcap_format SOURCES test_pcap_format.cpp LIBS zrserial_pcap ${ZR_QT}::SerialPort)
zr_add_test(test_capture_writer SOURCES test_capture_writer.cpp LIBS zrserial_capture)
zr_add_test(test_capture SOURCES test_capture.cpp LIBS zrSerial zr_test_support)
# The suite's sample capture (README: a capture opened by tshark).
set(ZR_CAPTURE_SAMPLE_DIR ${CMAKE_CURRENT_BINARY_DIR}/captures)
file(MAKE_DIRECTORY ${ZR_CAPTURE_SAMPLE_DIR})
target_compile_definitions(test_capture PRIVATE ZR_CAPTURE_SAMPLE_DIR="${ZR_CAPTURE_SAMPLE_DIR}")
if(ZRSERIAL_BUILD_EXAMPLES)
  target_compile_definitions(test_capture PRIVATE ZRSERIAL_MONITOR_PROGRAM="$<TARGET_FILE:zrserial-monitor>")
  add_dependencies(test_capture zrserial-monitor)
  zr_add_test(test_replay SOURCES test_replay.cpp LIBS zrSerial zr_test_support zrserial_vport_playback)
  target_compile_definitions(test_replay PRIVATE ZRSERIAL_REPLAY_PROGRAM="$<TARGET_FILE:zrserial-replay>")
  add_dependencies(test_replay zrserial-replay)
endif()
