# SPDX-License-Identifier: MIT
# The guests' tests, registered each time ctest reads the build tree's
# tests (as gtest_discover_tests registers a suite's), from the one list
# of them, the harness's: for each line of ser_vm_tests --list a test
# vm.TARGET, and for each build whose test suite a target runs a test
# vm.suite-build-BUILD that cross-builds it. Included by ctest, through the
# file vm/CMakeLists.txt generates, with these set:
#   SER_VM_PROGRAM   ser_vm_tests
#   SER_VM_CACHE     the guests' cache
#   SER_VM_SOURCE    the tree's top
#   SER_VM_BINARY    the build's vm directory, the tests' working directory
#   SER_VM_WERROR    the build's SER_WERROR
# The fixtures are the ones vm/CMakeLists.txt's tests set up: vmcache
# (vm.fetch), vmmusl (vm.musl); vmsuite-BUILD is set up here.

# A test that fails saying why there are no guests' tests.
function(ser_vm_unlisted why)
  add_test(vm.guests-unlisted /bin/sh -c "echo \"$1\" >&2; exit 1" sh "${why}")
  set_tests_properties(vm.guests-unlisted PROPERTIES LABELS vm
    WORKING_DIRECTORY "${SER_VM_BINARY}")
endfunction()

# The value of a key=value word of a line of the list, "" when it has none.
function(ser_vm_field line key out)
  if(line MATCHES " ${key}=([^ ]*)")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

function(ser_vm_register)
  if(NOT EXISTS "${SER_VM_PROGRAM}")
    ser_vm_unlisted("no ${SER_VM_PROGRAM}: build it (cmake --build) to list the guests")
    return()
  endif()
  execute_process(COMMAND "${SER_VM_PROGRAM}" --list
    OUTPUT_VARIABLE listing ERROR_VARIABLE error RESULT_VARIABLE status TIMEOUT 60)
  if(NOT status EQUAL 0)
    ser_vm_unlisted("${SER_VM_PROGRAM} --list failed (${status}): ${error}")
    return()
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  foreach(line IN LISTS lines)
    if(line STREQUAL "")
      continue()
    endif()
    string(REGEX MATCH "^[^ ]+" name "${line}")
    foreach(key build made triplet seconds suite)
      ser_vm_field("${line}" ${key} ${key})
    endforeach()
    if(triplet)
      set(triplet_${build} ${triplet})
    endif()
    # A guest needs the cache, the musl builds when it runs one, and the
    # test suite it runs built. The time limit is the guest's own, with
    # time to make its image and read its run: a little more where the
    # image holds a test suite.
    set(needs vmcache)
    set(margin 25)
    if(made STREQUAL "musl")
      list(APPEND needs vmmusl)
    endif()
    if(suite)
      list(APPEND needs vmsuite-${suite})
      list(APPEND suites ${suite})
      set(margin 30)
    endif()
    math(EXPR timeout "${seconds} + ${margin}")
    add_test(vm.${name} "${SER_VM_PROGRAM}" ${name} "${SER_VM_CACHE}")
    set_tests_properties(vm.${name} PROPERTIES LABELS vm TIMEOUT ${timeout}
      SKIP_RETURN_CODE 77 FIXTURES_REQUIRED "${needs}" WORKING_DIRECTORY "${SER_VM_BINARY}")
  endforeach()
  # Each suite cross-built in a test of its own, so that an architecture
  # the tree does not build for fails its own tests only.
  list(REMOVE_DUPLICATES suites)
  foreach(suite IN LISTS suites)
    if(NOT triplet_${suite})
      ser_vm_unlisted("the list names no cross build ${suite} for its test suite")
      return()
    endif()
    add_test(vm.suite-build-${suite} "${SER_VM_SOURCE}/vm/build-suite" "${SER_VM_SOURCE}"
      "${SER_VM_BINARY}" ${suite} ${triplet_${suite}} ${SER_VM_WERROR})
    set_tests_properties(vm.suite-build-${suite} PROPERTIES LABELS vm TIMEOUT 1200
      SKIP_RETURN_CODE 77 FIXTURES_SETUP vmsuite-${suite} WORKING_DIRECTORY "${SER_VM_BINARY}")
  endforeach()
endfunction()

ser_vm_register()
