# Debian packages, built with `cmake --build build --target package`:
#   libzrserial1     the shared library (component runtime)
#   libzrserial-dev  the header, the CMake package and zrSerial.pc (component dev)
#   zrserial-tools   zrserial-monitor and its man page (component tools)
# Packages are meant for /usr; configure with -DCMAKE_INSTALL_PREFIX=/usr.
set(ZRSERIAL_PACKAGE_CONTACT "zrSerial maintainers <maintainers@users.noreply.c-seed-183391d0.example>"
    CACHE STRING "Maintainer field of the Debian packages")
set(ZRSERIAL_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the packages")

set(_zr_debian ${CMAKE_CURRENT_LIST_DIR}/debian)
set(_zr_doc_out ${PROJECT_BINARY_DIR}/debian-doc)

# Each package carries its own copyright and gzipped Debian changelog.
add_custom_command(OUTPUT ${_zr_doc_out}/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_zr_doc_out}
  COMMAND gzip -9nc ${_zr_debian}/changelog > ${_zr_doc_out}/changelog.Debian.gz
  DEPENDS ${_zr_debian}/changelog VERBATIM)
set(_zr_package_docs ${_zr_doc_out}/changelog.Debian.gz)
if(TARGET zrserial-monitor)
  add_custom_command(OUTPUT ${_zr_doc_out}/zrserial-monitor.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_zr_doc_out}
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/examples/monitor/zrserial-monitor.1 > ${_zr_doc_out}/zrserial-monitor.1.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/examples/monitor/zrserial-monitor.1 VERBATIM)
  list(APPEND _zr_package_docs ${_zr_doc_out}/zrserial-monitor.1.gz)
  install(FILES ${_zr_doc_out}/zrserial-monitor.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()
add_custom_target(zrserial_package_docs ALL DEPENDS ${_zr_package_docs})

foreach(_zr_pkg runtime:libzrserial1 dev:libzrserial-dev tools:zrserial-tools)
  string(REPLACE ":" ";" _zr_pair ${_zr_pkg})
  list(GET _zr_pair 0 _zr_component)
  list(GET _zr_pair 1 _zr_name)
  if(_zr_component STREQUAL "tools" AND NOT TARGET zrserial-monitor)
    continue()
  endif()
  install(FILES ${_zr_debian}/copyright ${_zr_doc_out}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_zr_name} COMPONENT ${_zr_component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zrserial)
set(CPACK_PACKAGE_VENDOR "the zrSerial developers")
set(CPACK_PACKAGE_CONTACT "${ZRSERIAL_PACKAGE_CONTACT}")
# Each package has its own summary, the first line of its description.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
if(TARGET zrserial-monitor)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ZRSERIAL_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(_zr_deb_version "${PROJECT_VERSION}-${ZRSERIAL_DEBIAN_REVISION}")

# Libraries, Qt included, found by dpkg-shlibdeps; the library's own shlibs
# file lets other packages do the same.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libzrserial1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${_zr_debian}/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "serial ports by name for Qt 5 programs
zrSerial is a small Qt 5 library for programs that talk to devices on
serial ports. A program opens a port by its name and line settings, sends
and receives raw byte blocks or fixed 24-byte frames, and learns each
port's state through Qt signals. Every port gets a thread of its own.

This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzrserial-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
# zrSerial.pc carries -fPIC on purpose (cmake/install.cmake says why).
install(FILES ${_zr_debian}/libzrserial-dev.lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME libzrserial-dev COMPONENT dev)
# The header includes QtCore; the CMake package and zrSerial.pc find Qt5Core.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libzrserial1 (= ${_zr_deb_version}), qtbase5-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "serial ports by name for Qt 5 programs - development files
zrSerial is a small Qt 5 library for programs that talk to devices on
serial ports, through raw byte blocks or fixed 24-byte frames and Qt
signals.

This package holds the header, the CMake package (find_package(zrSerial))
and the pkg-config file.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zrserial-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION comm)
# Exactly this build of the library: the monitor is built with it.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libzrserial1 (= ${_zr_deb_version})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "serial port monitor built on zrSerial
zrserial-monitor opens a serial port through zrSerial and shows what the
device sends, as text or hex dumps, and sends what is typed (key by key on
a terminal) or piped in, or a file. It controls flow control, DTR, RTS and
breaks, logs with time stamps, and follows a port that goes away and
comes back. Its --demo runs against a simulated device.")

include(CPack)
cpack_add_component(runtime)
cpack_add_component(dev DEPENDS runtime)
cpack_add_component(tools DEPENDS runtime)
