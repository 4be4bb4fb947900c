# SPDX-License-Identifier: MIT
# Messages through the host API: framing, framed sends, request/response.
zr_add_test(test_messages SOURCES test_messages.cpp
            LIBS zrSerial zr_test_support ${ZR_QT}::SerialPort TIMEOUT 900)
# Requests that know their reply, context objects, never-early timeouts,
# codes by name and the const/QByteArray overloads.
zr_add_test(test_request_matching SOURCES test_request_matching.cpp
            LIBS zrSerial zr_test_support ${ZR_QT}::SerialPort TIMEOUT 300)
