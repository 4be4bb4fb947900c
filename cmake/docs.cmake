# SPDX-License-Identifier: MIT
# The API reference: `cmake --build build --target docs` writes HTML to
# build/docs/html from the public header with Debian's doxygen. Any warning
# fails the build; build/docs/warnings.log lists them.
# With ZRSERIAL_BUILD_DOCS the default target builds it too, and the Qt 5
# build packages it (libzrserial-doc, cmake/packaging.cmake).
option(ZRSERIAL_BUILD_DOCS "Build the API reference with the default target and package it (libzrserial-doc)" OFF)
set(_zr_docs_all "")
if(ZRSERIAL_BUILD_DOCS)
  set(_zr_docs_all ALL)
endif()
find_program(ZRSERIAL_DOXYGEN doxygen)
if(ZRSERIAL_DOXYGEN)
  set(ZRSERIAL_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/../docs/Doxyfile.in ${ZRSERIAL_DOCS_DIR}/Doxyfile @ONLY)
  add_custom_target(docs ${_zr_docs_all}
    COMMAND ${CMAKE_COMMAND} -E remove_directory ${ZRSERIAL_DOCS_DIR}/html
    COMMAND ${ZRSERIAL_DOXYGEN} ${ZRSERIAL_DOCS_DIR}/Doxyfile
    WORKING_DIRECTORY ${ZRSERIAL_DOCS_DIR}
    COMMENT "API reference in ${ZRSERIAL_DOCS_DIR}/html"
    VERBATIM)
else()
  add_custom_target(docs ${_zr_docs_all}
    COMMAND ${CMAKE_COMMAND} -E echo "doxygen is not installed (apt-get install doxygen)"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
endif()
