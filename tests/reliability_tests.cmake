# SPDX-License-Identifier: MIT
# Reliability: bad host input, unplugging, floods, churn and shut-down.
# The flood runs scaled down here; scripts/run-flood-full runs it full size.
set(zr_reliability_libs zrSerial zr_test_support ${ZR_QT}::SerialPort)
zr_add_test(test_bad_input SOURCES reliability/test_bad_input.cpp reliability/reliability_support.h
            LIBS ${zr_reliability_libs} TIMEOUT 300)
zr_add_test(test_unplug SOURCES reliability/test_unplug.cpp reliability/reliability_support.h
            LIBS ${zr_reliability_libs} TIMEOUT 300)
zr_add_test(test_churn SOURCES reliability/test_churn.cpp reliability/reliability_support.h
            LIBS ${zr_reliability_libs} TIMEOUT 600)
zr_add_test(test_shutdown SOURCES reliability/test_shutdown.cpp reliability/reliability_support.h
            reliability/object_census.h LIBS ${zr_reliability_libs} TIMEOUT 900)
zr_add_test(test_flood SOURCES reliability/test_flood.cpp reliability/reliability_support.h frame_model.h
            LIBS ${zr_reliability_libs} TIMEOUT 600)

