# SPDX-License-Identifier: MIT
# The monitor example: its text handling, and the program run the way people
# run it, against virtual ports and in its demo.
if(ZRSERIAL_BUILD_EXAMPLES)
  zr_add_test(test_monitor_text SOURCES monitor/test_monitor_text.cpp
              LIBS zrserial_monitor_text)
  zr_add_test(test_monitor_cli SOURCES monitor/test_monitor_cli.cpp
              LIBS zrserial_vport ${ZR_QT}::SerialPort TIMEOUT 300)
  target_compile_definitions(test_monitor_cli PRIVATE
    ZRSERIAL_MONITOR_PROGRAM="$<TARGET_FILE:zrserial-monitor>")
  add_dependencies(test_monitor_cli zrserial-monitor)
  # Every kind of name the library opens, on ports with USB ids.
  zr_add_test(test_monitor_names SOURCES monitor/test_monitor_names.cpp monitor/monitor_process.h
              LIBS zrserial_vport ${ZR_QT}::SerialPort ${ZR_QT}::Network TIMEOUT 300)
  target_compile_definitions(test_monitor_names PRIVATE
    ZRSERIAL_MONITOR_PROGRAM="$<TARGET_FILE:zrserial-monitor>")
  add_dependencies(test_monitor_names zrserial-monitor)
  # Interactive: the monitor on a pseudo-terminal that the test types on.
  zr_add_test(test_monitor_terminal SOURCES monitor/test_monitor_terminal.cpp
              monitor/user_terminal.h monitor/user_terminal.cpp
              LIBS zrserial_vport ${ZR_QT}::SerialPort util TIMEOUT 300)
  target_compile_definitions(test_monitor_terminal PRIVATE
    ZRSERIAL_MONITOR_PROGRAM="$<TARGET_FILE:zrserial-monitor>")
  add_dependencies(test_monitor_terminal zrserial-monitor)
endif()
