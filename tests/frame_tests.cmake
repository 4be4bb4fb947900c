# SPDX-License-Identifier: MIT
# The frame codec and the sync hunt, tested without ports or threads.
zr_add_test(test_frame_codec SOURCES test_frame_codec.cpp LIBS zrserial_frame TIMEOUT 120)
zr_add_test(test_frame_scanner SOURCES test_frame_scanner.cpp frame_model.h LIBS zrserial_frame TIMEOUT 300)
