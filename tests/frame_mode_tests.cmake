# SPDX-License-Identifier: MIT
# Frame mode: the analyser on its own, then frames end to end through the
# manager and virtual ports, and a lifetime stress of frame-mode ports.
zr_add_test(test_analysis SOURCES test_analysis.cpp LIBS zrserial_analysis TIMEOUT 120)
zr_add_test(test_frame_mode SOURCES test_frame_mode.cpp LIBS zrSerial zr_test_support TIMEOUT 300)
zr_add_test(test_frame_mode_stress SOURCES test_frame_mode_stress.cpp
            LIBS zrSerial zr_test_support TIMEOUT 600)
zr_add_test(test_analysis_handover SOURCES test_analysis_handover.cpp LIBS zrserial_analysis TIMEOUT 120)
