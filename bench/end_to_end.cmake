# SPDX-License-Identifier: MIT
# End-to-end figures on virtual ports: a plain program, never run by ctest.
find_package(${ZR_QT} REQUIRED COMPONENTS Core SerialPort Network)
find_package(Threads REQUIRED)
add_executable(bench_end_to_end
  bench_end_to_end.cpp
  e2e.h e2e_common.cpp e2e_throughput.cpp e2e_latency.cpp e2e_load.cpp
  e2e_linerate.cpp e2e_backlog.cpp e2e_reconnect.cpp e2e_remote.cpp e2e_loop.cpp e2e_scale.cpp
  e2e_messages.cpp e2e_fleet.cpp e2e_fleet_open.cpp e2e_neighbours.cpp e2e_capture.cpp
  bare_port.h bare_port.cpp
  baseline_frame_parser.h
  device_pump.h device_pump.cpp
  line_pump.h line_pump.cpp
  proc_stats.h proc_stats.cpp
  paired_runs.h paired_runs.cpp
  bench_streams.h bench_streams.cpp)
# The codec only builds the frame streams; frames are parsed by the library
# (zrSerial) or by the baseline's own parser.
target_link_libraries(bench_end_to_end PRIVATE
  zrSerial zrserial_frame zrserial_vport ${ZR_QT}::Core ${ZR_QT}::SerialPort Threads::Threads)
# The tests' fixtures: the byte pattern, ser2net and certificates.
target_link_libraries(bench_end_to_end PRIVATE zr_test_support)
