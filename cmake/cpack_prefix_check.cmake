# SPDX-License-Identifier: MIT
# Read by cpack before it builds the packages. The build's paths (the .pc
# file, the monitor's run path, the multiarch library folder) follow its
# install prefix, so a package is right only from a build for /usr.
if(NOT CPACK_ZRSERIAL_BUILD_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR
    "zrSerial: Debian packages are built for /usr, and this build's prefix is "
    "${CPACK_ZRSERIAL_BUILD_PREFIX}. Configure a build directory for them with "
    "-DCMAKE_INSTALL_PREFIX=/usr (scripts/check-packages does), then build its package target.")
endif()
