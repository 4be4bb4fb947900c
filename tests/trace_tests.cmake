# SPDX-License-Identifier: MIT
# The trace categories: off by default, escaped text when on.
zr_add_test(test_trace SOURCES test_trace.cpp LIBS zrSerial zrserial_trace zr_test_support)
# The test starts from no rules of the user's.
set_property(TEST test_trace APPEND PROPERTY ENVIRONMENT "QT_LOGGING_RULES=")
