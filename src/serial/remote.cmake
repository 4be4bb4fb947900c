# Ports on other machines: the RFC 2217 layer and the TCP transport.
find_package(${ZR_QT} REQUIRED COMPONENTS Network)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBTELNET REQUIRED IMPORTED_TARGET libtelnet)

add_library(zrserial_remote STATIC
  ${CMAKE_CURRENT_LIST_DIR}/zr_rfc2217.h ${CMAKE_CURRENT_LIST_DIR}/zr_rfc2217.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zr_telnet_filter.h ${CMAKE_CURRENT_LIST_DIR}/zr_telnet_filter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zr_outside_text.h ${CMAKE_CURRENT_LIST_DIR}/zr_outside_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zr_remote_line.h ${CMAKE_CURRENT_LIST_DIR}/zr_remote_line.cpp)
target_include_directories(zrserial_remote PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zrserial_remote PUBLIC ${ZR_QT}::Core ${ZR_QT}::Network PRIVATE PkgConfig::LIBTELNET)
