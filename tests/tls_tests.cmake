# SPDX-License-Identifier: MIT
# Network ports over TLS, through a real ser2net with its ssl layer and
# certificates the test makes with openssl.
add_library(zr_test_pki STATIC support/zr_test_pki.h support/zr_test_pki.cpp)
target_include_directories(zr_test_pki PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(zr_test_pki PUBLIC ${ZR_QT}::Core)

zr_add_test(test_tls_ports SOURCES test_tls_ports.cpp support/health_support.h
  LIBS zrSerial zr_ser2net_fixture zr_test_pki zr_test_support ${ZR_QT}::Network TIMEOUT 1800)
set_property(TEST test_tls_ports APPEND PROPERTY ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=1800000")
