# SPDX-License-Identifier: MIT
# Handlers that reenter the manager, reports after close, foreign threads, stalled hosts,
# a flooded port beside its neighbours.
set(zr_robustness_libs zrSerial zr_test_support ${ZR_QT}::SerialPort)
set(zr_robustness_headers reliability/reliability_support.h reliability/host_sinks.h)
foreach(name test_reentrancy test_stale_reports test_stalled_host test_foreign_thread test_shared_thread)
  zr_add_test(${name} SOURCES reliability/${name}.cpp ${zr_robustness_headers}
              LIBS ${zr_robustness_libs} TIMEOUT 600)
endforeach()
