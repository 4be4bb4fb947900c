# SPDX-License-Identifier: MIT
# Network ports over TLS, through a real ser2net with its ssl layer and
# certificates the test makes with openssl.
zr_add_test(test_tls_ports SOURCES test_tls_ports.cpp support/health_support.h
  LIBS zrSerial zr_ser2net_fixture zr_test_pki zr_test_support ${ZR_QT}::Network TIMEOUT 1800)
set_property(TEST test_tls_ports APPEND PROPERTY ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=1800000")
