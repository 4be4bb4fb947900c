# SPDX-License-Identifier: MIT
# Raw-mode messages: the framers that cut received bytes into messages
# and frame those sent. Alone: no threads, no QObject.
add_library(zrserial_messages STATIC
  ${CMAKE_CURRENT_LIST_DIR}/zr_message_sink.h ${CMAKE_CURRENT_LIST_DIR}/zr_framing_limits.h
  ${CMAKE_CURRENT_LIST_DIR}/zr_decoder.h ${CMAKE_CURRENT_LIST_DIR}/zr_decoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zr_line_framer.h ${CMAKE_CURRENT_LIST_DIR}/zr_line_framer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zr_slip_framer.h ${CMAKE_CURRENT_LIST_DIR}/zr_slip_framer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zr_cobs_framer.h ${CMAKE_CURRENT_LIST_DIR}/zr_cobs_framer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zr_length_framer.h ${CMAKE_CURRENT_LIST_DIR}/zr_length_framer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zr_idle_gap_framer.h ${CMAKE_CURRENT_LIST_DIR}/zr_idle_gap_framer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zr_framing.h ${CMAKE_CURRENT_LIST_DIR}/zr_framing.cpp)
target_include_directories(zrserial_messages PUBLIC
  ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zrserial_messages PUBLIC ${ZR_QT}::Core)
