# SPDX-License-Identifier: MIT
# Tests that meet real serial drivers: each executable runs inside one QEMU
# guest (scripts/run-in-guest) with 16550 UARTs and FTDI USB adapters under
# Debian's kernel. Labelled guest (ctest -L guest). Skipped (exit 77) when
# QEMU or the kernel is missing (scripts/install-deps guest) or when
# ZR_GUEST_TESTS leaves them out (off, or a list of the ones to run: see
# guest/guest-tests-wanted); under CI=true a missing rig fails instead.
find_package(${ZR_QT} REQUIRED COMPONENTS SerialPort)
add_library(zr_guest_support STATIC guest/guest_support.h guest/guest_support.cpp)
target_include_directories(zr_guest_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/guest)
target_link_libraries(zr_guest_support PUBLIC zrserial_guest zrSerial zr_test_support ${ZR_QT}::Core)

# zr_add_guest_test(NAME SOURCES ... RIG run-in-guest options ... [LIBS ...])
function(zr_add_guest_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;RIG" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ZR_QT}::Test ${ZR_QT}::Core zr_guest_support ${ARG_LIBS})
  add_test(NAME ${name}
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/guest/run-guest-test --timeout 420 ${ARG_RIG} -- $<TARGET_FILE:${name}>)
  # run-in-guest stops its guest at 420 s; ctest's limit only backs it up.
  set_tests_properties(${name} PROPERTIES LABELS guest SKIP_RETURN_CODE 77 TIMEOUT 540)
  if(ZRSERIAL_SANITIZE MATCHES "thread")
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
      "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tsan.supp halt_on_error=1 second_deadlock_stack=1")
  endif()
endfunction()

zr_add_guest_test(test_guest_usb SOURCES guest/test_guest_usb.cpp
  RIG --adapters 2 --uarts 2 --link usb0:uart1 --link usb1:uart2)
zr_add_guest_test(test_guest_uart SOURCES guest/test_guest_uart.cpp
  RIG --uarts 3 --link uart1:uart2 LIBS ${ZR_QT}::SerialPort)

# The rig itself, given bad input and time limits (on the host).
add_test(NAME test_run_in_guest COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/guest/test_run_in_guest.sh)
set_tests_properties(test_run_in_guest PROPERTIES LABELS guest SKIP_RETURN_CODE 77 TIMEOUT 300)
