# Handlers that reenter the manager, reports after close, foreign threads, stalled hosts.
set(zr_robustness_sources reliability/reliability_support.h reliability/host_sinks.h)
zr_add_test(test_reentrancy SOURCES reliability/test_reentrancy.cpp ${zr_robustness_sources}
            LIBS zrSerial zr_test_support Qt5::SerialPort TIMEOUT 600)
zr_add_test(test_stale_reports SOURCES reliability/test_stale_reports.cpp ${zr_robustness_sources}
            LIBS zrSerial zr_test_support Qt5::SerialPort TIMEOUT 600)
zr_add_test(test_stalled_host SOURCES reliability/test_stalled_host.cpp ${zr_robustness_sources}
            LIBS zrSerial zr_test_support Qt5::SerialPort TIMEOUT 600)
zr_add_test(test_foreign_thread SOURCES reliability/test_foreign_thread.cpp ${zr_robustness_sources}
            LIBS zrSerial zr_test_support Qt5::SerialPort TIMEOUT 600)
