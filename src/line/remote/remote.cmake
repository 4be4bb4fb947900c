# SPDX-License-Identifier: MIT
# Ports on other machines: the RFC 2217 layer and the TCP transport.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBTELNET REQUIRED IMPORTED_TARGET libtelnet)

# The RFC 2217 session alone: no sockets, no threads, no QObject.
# Subnegotiations are taken out of the stream before libtelnet sees it.
add_library(zrserial_rfc2217 STATIC
  ${CMAKE_CURRENT_LIST_DIR}/zr_rfc2217.h ${CMAKE_CURRENT_LIST_DIR}/zr_rfc2217.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zr_telnet_filter.h ${CMAKE_CURRENT_LIST_DIR}/zr_telnet_filter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zr_raw_session.h ${CMAKE_CURRENT_LIST_DIR}/zr_raw_session.cpp)
target_include_directories(zrserial_rfc2217 PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zrserial_rfc2217 PUBLIC zrserial_text PRIVATE PkgConfig::LIBTELNET)

# The network line on top of it.
add_library(zrserial_remote STATIC
  ${CMAKE_CURRENT_LIST_DIR}/zr_remote_line.h ${CMAKE_CURRENT_LIST_DIR}/zr_remote_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zr_line_transport.h ${CMAKE_CURRENT_LIST_DIR}/zr_line_transport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zr_tls_config.h ${CMAKE_CURRENT_LIST_DIR}/zr_tls_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zr_tls_files.h ${CMAKE_CURRENT_LIST_DIR}/zr_tls_files_unix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zr_remote_options.h)
target_link_libraries(zrserial_remote PUBLIC zrserial_rfc2217 zrserial_line ${ZR_QT}::Network)
