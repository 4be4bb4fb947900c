# SPDX-License-Identifier: MIT
# Handlers that reenter the manager, reports after close, foreign threads, stalled hosts,
# a flooded port beside its neighbours.
set(zr_robustness_libs zrSerial zr_test_support ${ZR_QT}::SerialPort)
set(zr_robustness_headers reliability/reliability_support.h reliability/host_sinks.h)
foreach(name test_reentrancy test_stale_reports test_stalled_host test_foreign_thread test_shared_thread)
  zr_add_test(${name} SOURCES reliability/${name}.cpp ${zr_robustness_headers}
              LIBS ${zr_robustness_libs} TIMEOUT 600)
endforeach()
# uninstance() from its own teardown, and the threads it leaves listed.
zr_add_test(test_uninstance_edges SOURCES reliability/test_uninstance_edges.cpp ${zr_robustness_headers}
            LIBS ${zr_robustness_libs} TIMEOUT 300)
# Opens past the descriptor and thread limits, in a process of its own.
add_executable(zr_limits_child reliability/zr_limits_child.cpp)
target_link_libraries(zr_limits_child PRIVATE zrSerial ${ZR_QT}::Core ${ZR_QT}::Network)
zr_add_test(test_resource_limits SOURCES reliability/test_resource_limits.cpp LIBS ${ZR_QT}::Core TIMEOUT 300)
target_compile_definitions(test_resource_limits PRIVATE ZR_LIMITS_CHILD="$<TARGET_FILE:zr_limits_child>")
add_dependencies(test_resource_limits zr_limits_child)
