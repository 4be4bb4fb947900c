# SPDX-License-Identifier: MIT
# The host API and the port channel, driven through virtual ports.
zr_add_test(test_library_interface SOURCES test_library_interface.cpp
            LIBS zrSerial zr_test_support ${ZR_QT}::SerialPort)
zr_add_test(test_manager SOURCES test_manager.cpp LIBS zrSerial zr_test_support ${ZR_QT}::SerialPort)
zr_add_test(test_channel SOURCES test_channel.cpp LIBS zrserial_channel zr_test_support zrSerial)
zr_add_test(test_lifecycle SOURCES test_lifecycle.cpp LIBS zrSerial zr_test_support ${ZR_QT}::SerialPort)
zr_add_test(test_thread_rules SOURCES test_thread_rules.cpp LIBS zrSerial zr_test_support ${ZR_QT}::SerialPort)
# The manager's shared mailbox on its own, and the manager with many ports.
zr_add_test(test_link_mailbox SOURCES test_link_mailbox.cpp LIBS zrserial_link TIMEOUT 300)
# The channel threads' event loop on its own.
zr_add_test(test_epoll_dispatcher SOURCES test_epoll_dispatcher.cpp LIBS zrserial_channel TIMEOUT 300)
zr_add_test(test_many_ports SOURCES test_many_ports.cpp LIBS zrSerial zr_test_support ${ZR_QT}::SerialPort
            TIMEOUT 900)
