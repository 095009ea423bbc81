# SPDX-License-Identifier: MIT
# The decoders of what the guests' chips were programmed to (trace.cpp and
# chips.cpp), and their tests on recorded traces, which need no QEMU: part
# of the ordinary suite (tests/) and of the vm label (vm/). Included by
# both, with GoogleTest found; the first defines the targets.
ser_kit_gtest()
if(NOT TARGET ser_vm_trace)
  add_library(ser_vm_trace STATIC ${CMAKE_CURRENT_LIST_DIR}/trace.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chips.cpp)
  # The chips' table names its fields (designated initializers).
  set_target_properties(ser_vm_trace PROPERTIES CXX_STANDARD 20)
  target_link_libraries(ser_vm_trace PRIVATE ser_warnings)
  add_executable(ser_vm_trace_tests ${CMAKE_CURRENT_LIST_DIR}/trace_test.cpp)
  target_link_libraries(ser_vm_trace_tests PRIVATE ser_vm_trace serkit_gtest ser_warnings
    ser_test_code GTest::gtest_main)
endif()
