# SPDX-License-Identifier: MIT
# Installs what a host needs: the header, the shared library with its
# version links, a CMake package (zrSerial::zrSerial) and zrSerial.pc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The Qt 5 build installs as zrSerial, the Qt 6 build as zrSerial-qt6
# (ZRSERIAL_NAME_SUFFIX, set in the top CMakeLists.txt): the library, the
# CMake package and the .pc file each carry the name, so both builds go on
# one system side by side. The Qt 6 header goes to a folder of its own,
# include/zrSerial-qt6, which its CMake target and .pc file name: the two
# -dev packages then own no file in common.
set(ZRSERIAL_PACKAGE_NAME zrSerial${ZRSERIAL_NAME_SUFFIX})
set(ZRSERIAL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${ZRSERIAL_PACKAGE_NAME})
if(ZRSERIAL_NAME_SUFFIX)
  set(ZRSERIAL_HEADER_DIR ${CMAKE_INSTALL_INCLUDEDIR}/${ZRSERIAL_PACKAGE_NAME})
else()
  set(ZRSERIAL_HEADER_DIR ${CMAKE_INSTALL_INCLUDEDIR})
endif()

# Components follow the Debian packages (cmake/packaging.cmake): runtime
# is the versioned library, dev what building against it needs, tools the
# monitor.
install(TARGETS zrSerial EXPORT zrSerialTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  INCLUDES DESTINATION ${ZRSERIAL_HEADER_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/zr_serial_manager.h
  DESTINATION ${ZRSERIAL_HEADER_DIR} COMPONENT dev)

install(EXPORT zrSerialTargets NAMESPACE zrSerial:: DESTINATION ${ZRSERIAL_CMAKE_DIR}
  FILE ${ZRSERIAL_PACKAGE_NAME}Targets.cmake COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zrSerialConfig.cmake.in
  ${PROJECT_BINARY_DIR}/${ZRSERIAL_PACKAGE_NAME}Config.cmake
  INSTALL_DESTINATION ${ZRSERIAL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/${ZRSERIAL_PACKAGE_NAME}ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/${ZRSERIAL_PACKAGE_NAME}Config.cmake
              ${PROJECT_BINARY_DIR}/${ZRSERIAL_PACKAGE_NAME}ConfigVersion.cmake
  DESTINATION ${ZRSERIAL_CMAKE_DIR} COMPONENT dev)

# Qt built with reduce_relocations makes every includer of its headers
# compile with -fPIC. Its CMake targets say so, its .pc files do not, so
# zrSerial.pc says it for hosts that build with pkg-config alone.
set(ZRSERIAL_PC_CFLAGS "")
get_target_property(_zr_qt_core_options ${ZR_QT}::Core INTERFACE_COMPILE_OPTIONS)
if(_zr_qt_core_options AND "-fPIC" IN_LIST _zr_qt_core_options)
  set(ZRSERIAL_PC_CFLAGS " -fPIC")
endif()

# zrSerial.pc is written at install time, so that its paths follow
# `cmake --install --prefix` as well as CMAKE_INSTALL_PREFIX.
set(_zr_pc_dirs_LIBDIR ${CMAKE_INSTALL_LIBDIR})
set(_zr_pc_dirs_INCLUDEDIR ${ZRSERIAL_HEADER_DIR})
foreach(_zr_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${_zr_pc_dirs_${_zr_dir}}")
    set(_zr_pc_${_zr_dir} "${_zr_pc_dirs_${_zr_dir}}")
  else()
    # Written as ${prefix}/..., the way .pc files usually read.
    set(_zr_pc_${_zr_dir} "\\\${prefix}/${_zr_pc_dirs_${_zr_dir}}")
  endif()
endforeach()
install(CODE "
  set(ZRSERIAL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(ZRSERIAL_PC_LIBDIR \"${_zr_pc_LIBDIR}\")
  set(ZRSERIAL_PC_INCLUDEDIR \"${_zr_pc_INCLUDEDIR}\")
  set(PROJECT_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(ZRSERIAL_QT_MIN_VERSION \"${ZRSERIAL_QT_MIN_VERSION}\")
  set(ZRSERIAL_PC_CFLAGS \"${ZRSERIAL_PC_CFLAGS}\")
  set(ZRSERIAL_PACKAGE_NAME \"${ZRSERIAL_PACKAGE_NAME}\")
  set(ZR_QT \"${ZR_QT}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/zrSerial.pc.in\" \"${PROJECT_BINARY_DIR}/${ZRSERIAL_PACKAGE_NAME}.pc\" @ONLY)
" COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/${ZRSERIAL_PACKAGE_NAME}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The monitor is the tool people reach for first; it finds the library
# next to it through a relative run path, unless the library goes where the
# dynamic linker looks anyway (as in the Debian packages, which may not
# carry a run path).
# Only the Qt 5 build installs it, so that both builds install side by side.
if(TARGET zrserial-monitor AND NOT ZRSERIAL_NAME_SUFFIX)
  if(NOT "${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    file(RELATIVE_PATH _zr_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
    set_target_properties(zrserial-monitor PROPERTIES INSTALL_RPATH "$ORIGIN/${_zr_bin_to_lib}")
  endif()
  install(TARGETS zrserial-monitor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
# The replay tool needs Qt alone, not the library.
if(TARGET zrserial-replay AND NOT ZRSERIAL_NAME_SUFFIX)
  install(TARGETS zrserial-replay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()

# The dynamic linker finds a new library in /usr/local/lib only once its
# cache is rebuilt. A plain install there (no DESTDIR, as root) rebuilds it,
# as make install of autotools projects does; otherwise it says so.
install(CODE "
  set(_zr_libdir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\")
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND _zr_libdir MATCHES \"^/usr/local/\")
    execute_process(COMMAND id -u OUTPUT_VARIABLE _zr_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    find_program(_zr_ldconfig ldconfig PATHS /sbin /usr/sbin)
    if(_zr_uid STREQUAL \"0\" AND _zr_ldconfig)
      message(STATUS \"Running ldconfig for \${_zr_libdir}\")
      execute_process(COMMAND \${_zr_ldconfig})
    else()
      message(STATUS \"Run ldconfig as root so that programs find the library in \${_zr_libdir}\")
    endif()
  endif()
" COMPONENT runtime)
