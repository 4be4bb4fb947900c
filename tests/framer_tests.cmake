# SPDX-License-Identifier: MIT
# The message framers and their naive models, tested without ports or threads.
zr_add_test(test_framers SOURCES test_framers.cpp framer_models.h framer_check.h
            LIBS zrserial_messages TIMEOUT 300)
