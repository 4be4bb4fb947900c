# SPDX-License-Identifier: MIT
# Parse rates of the frame codec's scanner, of the analyser and of the
# message framers, on their own.
find_package(benchmark QUIET)
if(NOT benchmark_FOUND)
  message(STATUS "Google Benchmark not found: bench_parse is not built")
  return()
endif()
find_package(Threads REQUIRED)
add_executable(bench_parse bench_parse.cpp bench_framers.cpp bench_streams.h bench_streams.cpp)
target_link_libraries(bench_parse PRIVATE zrserial_analysis zrserial_messages zr_test_support benchmark::benchmark
                                          Threads::Threads)
