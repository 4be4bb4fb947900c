# SPDX-License-Identifier: MIT
# Debian packages, built with `cmake --build build --target package`.
# From the Qt 5 build:
#   libzrserial1         the shared library (component runtime)
#   libzrserial-dev      the header, the CMake package and zrSerial.pc (component dev)
#   zrserial-tools       zrserial-monitor and its man page (component tools)
#   libzrserial-doc      the API reference in HTML (component doc, with ZRSERIAL_BUILD_DOCS)
# From the Qt 6 build, beside those:
#   libzrserial-qt6-1    the shared library
#   libzrserial-qt6-dev  the header, the CMake package zrSerial-qt6 and zrSerial-qt6.pc
# Packages are for /usr only: the package target refuses any other prefix
# (scripts/check-packages configures a build for them).
set(ZRSERIAL_PACKAGE_CONTACT "zrSerial maintainers <maintainers@users.noreply.c-seed-183391d0.example>"
    CACHE STRING "Maintainer field of the Debian packages")
set(ZRSERIAL_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the packages")

# One tools package and one documentation package, from the Qt 5 build;
# the Qt 6 build leaves them out of its installs too, so that both builds
# install side by side.
if(ZRSERIAL_NAME_SUFFIX)
  set(_zr_with_tools FALSE)
  set(_zr_with_doc FALSE)
else()
  set(_zr_with_tools TRUE)
  set(_zr_with_doc ${ZRSERIAL_BUILD_DOCS})
endif()
if(NOT TARGET zrserial-monitor)
  set(_zr_with_tools FALSE)
endif()
set(_zr_debian ${CMAKE_CURRENT_LIST_DIR}/debian)
set(_zr_doc_out ${PROJECT_BINARY_DIR}/debian-doc)
string(TOLOWER "${ZRSERIAL_NAME_SUFFIX}" _zr_deb_suffix)
if(_zr_deb_suffix)
  # A library name ending in a digit takes a hyphen before the SONAME version.
  set(_zr_runtime_package libzrserial${_zr_deb_suffix}-1)
else()
  set(_zr_runtime_package libzrserial1)
endif()
set(_zr_dev_package libzrserial${_zr_deb_suffix}-dev)

# Each package carries its own copyright and gzipped Debian changelog. They,
# and the lintian override, are installed only into packages
# (EXCLUDE_FROM_ALL): a plain `cmake --install` leaves them out.
add_custom_command(OUTPUT ${_zr_doc_out}/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_zr_doc_out}
  COMMAND gzip -9nc ${_zr_debian}/changelog > ${_zr_doc_out}/changelog.Debian.gz
  DEPENDS ${_zr_debian}/changelog VERBATIM)
set(_zr_package_docs ${_zr_doc_out}/changelog.Debian.gz)
if(_zr_with_tools)
  add_custom_command(OUTPUT ${_zr_doc_out}/zrserial-monitor.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_zr_doc_out}
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/examples/monitor/zrserial-monitor.1 > ${_zr_doc_out}/zrserial-monitor.1.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/examples/monitor/zrserial-monitor.1 VERBATIM)
  list(APPEND _zr_package_docs ${_zr_doc_out}/zrserial-monitor.1.gz)
  install(FILES ${_zr_doc_out}/zrserial-monitor.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  add_custom_command(OUTPUT ${_zr_doc_out}/zrserial-replay.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_zr_doc_out}
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/examples/replay/zrserial-replay.1 > ${_zr_doc_out}/zrserial-replay.1.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/examples/replay/zrserial-replay.1 VERBATIM)
  list(APPEND _zr_package_docs ${_zr_doc_out}/zrserial-replay.1.gz)
  install(FILES ${_zr_doc_out}/zrserial-replay.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()
add_custom_target(zrserial_package_docs ALL DEPENDS ${_zr_package_docs})

set(_zr_packages runtime:${_zr_runtime_package} dev:${_zr_dev_package})
if(_zr_with_tools)
  list(APPEND _zr_packages tools:zrserial-tools)
endif()
if(_zr_with_doc)
  list(APPEND _zr_packages doc:libzrserial-doc)
endif()
foreach(_zr_pkg ${_zr_packages})
  string(REPLACE ":" ";" _zr_pair ${_zr_pkg})
  list(GET _zr_pair 0 _zr_component)
  list(GET _zr_pair 1 _zr_name)
  install(FILES ${_zr_debian}/copyright ${_zr_doc_out}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_zr_name} COMPONENT ${_zr_component} EXCLUDE_FROM_ALL)
endforeach()

# The API reference lands in /usr/share/doc/libzrserial-doc/html.
if(_zr_with_doc)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/docs/html
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libzrserial-doc COMPONENT doc EXCLUDE_FROM_ALL)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zrserial)
set(CPACK_PACKAGE_VENDOR "the zrSerial developers")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CONTACT "${ZRSERIAL_PACKAGE_CONTACT}")
# Each package has its own summary, the first line of its description.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Read by cpack: it refuses a build whose paths are not those of /usr.
set(CPACK_ZRSERIAL_BUILD_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_prefix_check.cmake)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
if(_zr_with_tools)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
if(_zr_with_doc)
  list(APPEND CPACK_COMPONENTS_ALL doc)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ZRSERIAL_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(_zr_deb_version "${PROJECT_VERSION}-${ZRSERIAL_DEBIAN_REVISION}")

# Libraries, Qt included, found by dpkg-shlibdeps; the library's own shlibs
# file lets other packages do the same.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${_zr_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${_zr_debian}/triggers)
# ldconfig runs from that trigger, not from maintainer scripts.
set(CPACK_POST_BUILD_SCRIPTS ${_zr_debian}/drop_ldconfig_scripts.cmake)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "serial ports by name for Qt ${ZRSERIAL_QT_MAJOR_VERSION} programs
zrSerial is a small Qt library for programs that talk to devices on
serial ports. A program opens a port by its name and line settings, sends
and receives raw byte blocks or fixed 24-byte frames, and learns each
port's state through Qt signals. Ports run on a few shared channel
threads, never on the program's own.

This package holds the shared library built for Qt ${ZRSERIAL_QT_MAJOR_VERSION}.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${_zr_dev_package})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
# zrSerial.pc carries -fPIC on purpose (cmake/install.cmake says why).
if(ZRSERIAL_PC_CFLAGS MATCHES "-fPIC")
  configure_file(${_zr_debian}/libzrserial-dev.lintian-overrides.in
    ${_zr_doc_out}/${_zr_dev_package}.lintian-overrides @ONLY)
  install(FILES ${_zr_doc_out}/${_zr_dev_package}.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${_zr_dev_package}
    COMPONENT dev EXCLUDE_FROM_ALL)
endif()
# The header includes QtCore; the CMake package and the .pc file find Qt's Core.
if(ZRSERIAL_QT_MAJOR_VERSION STREQUAL "5")
  set(_zr_qt_dev_package qtbase5-dev)
else()
  set(_zr_qt_dev_package qt6-base-dev)
endif()
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${_zr_runtime_package} (= ${_zr_deb_version}), ${_zr_qt_dev_package}")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "libzrserial-doc")
set(CPACK_DEBIAN_DEV_DESCRIPTION "serial ports by name for Qt ${ZRSERIAL_QT_MAJOR_VERSION} programs - development files
zrSerial is a small Qt library for programs that talk to devices on
serial ports, through raw byte blocks or fixed 24-byte frames and Qt
signals.

This package holds the header, the CMake package
(find_package(${ZRSERIAL_PACKAGE_NAME})) and the pkg-config file
${ZRSERIAL_PACKAGE_NAME}.pc, for Qt ${ZRSERIAL_QT_MAJOR_VERSION}.")

set(CPACK_DEBIAN_DOC_PACKAGE_NAME libzrserial-doc)
set(CPACK_DEBIAN_DOC_PACKAGE_SECTION doc)
set(CPACK_DEBIAN_DOC_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DOC_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DOC_DESCRIPTION "serial ports by name for Qt programs - API reference
zrSerial is a small Qt library for programs that talk to devices on
serial ports, through raw byte blocks or fixed 24-byte frames and Qt
signals.

This package holds the API reference in HTML, for the Qt 5 and the Qt 6
builds alike, in /usr/share/doc/libzrserial-doc/html.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zrserial-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION comm)
# Exactly this build of the library: the monitor is built with it.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${_zr_runtime_package} (= ${_zr_deb_version})")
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
cpack_add_component(doc)
