# SPDX-License-Identifier: MIT
# Messages through the host API: framing, framed sends, request/response.
zr_add_test(test_messages SOURCES test_messages.cpp
            LIBS zrSerial zr_test_support ${ZR_QT}::SerialPort TIMEOUT 900)
