# SPDX-License-Identifier: MIT
# Lines and the names that select them.
zr_add_test(test_line_names SOURCES test_line_names.cpp LIBS zrserial_line)
# loop:// ports through the public API: no device, no rig, no rights.
zr_add_test(test_loop_ports SOURCES test_loop_ports.cpp LIBS zrSerial zr_test_support)
# The line's contract, the same cases on a terminal, a network line and a loopback.
zr_add_test(test_line_contract SOURCES test_line_contract.cpp LIBS zrserial_lines zr_test_support TIMEOUT 300)
