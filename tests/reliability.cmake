# Reliability tests: faults injected through the table of replaceable calls,
# the soak run, and the fuzz target of the receive pump and dispatcher.

# The fault tests drive the C interface of the static core, so that they can
# replace the core's calls; the C wrappers are compiled in.
add_executable(sdk_fault_tests
  fault/system_call_fault_test.cpp
  e2e/e2e_support.cpp
  ${CMAKE_SOURCE_DIR}/src/api/exports.cpp)
target_link_libraries(sdk_fault_tests PRIVATE sdk_core_static sdk4200_sim ${SDK_GTEST})
target_include_directories(sdk_fault_tests PRIVATE e2e)
gtest_discover_tests(sdk_fault_tests WORKING_DIRECTORY ${SDK_TEST_RUN_DIR} DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 240)
