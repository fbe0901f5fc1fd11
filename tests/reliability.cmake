# Reliability tests: faults injected through the table of replaceable calls,
# the soak run, and the fuzz target of the receive pump and dispatcher.

# The fault tests drive the C interface of the static core, so that they can
# replace the core's calls; the C wrappers are compiled in.
add_executable(sdk_fault_tests
  fault/counted_threads.cpp
  fault/link_socket_faults_test.cpp
  fault/resource_ledger.cpp
  fault/system_call_fault_test.cpp
  e2e/e2e_support.cpp
  ${CMAKE_SOURCE_DIR}/src/api/exports.cpp)
target_link_libraries(sdk_fault_tests PRIVATE sdk_core_static sdk4200_sim ${SDK_GTEST})
target_include_directories(sdk_fault_tests PRIVATE e2e)
gtest_discover_tests(sdk_fault_tests WORKING_DIRECTORY ${SDK_TEST_RUN_DIR} DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 240)

# Two instances of the core in one process (the exports drive only the
# default one).
add_executable(sdk_instance_tests instances/instances_test.cpp)
target_link_libraries(sdk_instance_tests PRIVATE sdk_core_static sdk4200_sim ${SDK_GTEST})
gtest_discover_tests(sdk_instance_tests WORKING_DIRECTORY ${SDK_TEST_RUN_DIR} DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 120)

# The instance interface through its shared library, as a host links it.
add_executable(sdk4200_interface_tests instances/sdk4200_api_test.cpp)
target_link_libraries(sdk4200_interface_tests PRIVATE sdk4200 sdk4200_sim ${SDK_GTEST})
gtest_discover_tests(sdk4200_interface_tests WORKING_DIRECTORY ${SDK_TEST_RUN_DIR} DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 120)

# The lifecycle's rare paths, driven on purpose: the core built once more
# with its named test points (platform/test_points.h), for this program
# alone; the library and every other test keep the points compiled out.
get_target_property(SDK_CORE_SOURCES sdk_core SOURCES)
list(TRANSFORM SDK_CORE_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
add_library(sdk_core_points STATIC ${SDK_CORE_SOURCES} ${CMAKE_SOURCE_DIR}/src/platform/test_points.cpp)
target_compile_definitions(sdk_core_points PUBLIC SDK_TEST_POINTS)
target_include_directories(sdk_core_points PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(sdk_core_points PUBLIC sdk_platform)
add_executable(sdk_rare_path_tests
  race/rare_paths_test.cpp
  fault/resource_ledger.cpp
  e2e/e2e_support.cpp
  ${CMAKE_SOURCE_DIR}/src/api/exports.cpp)
target_link_libraries(sdk_rare_path_tests PRIVATE sdk_core_points sdk4200_sim ${SDK_GTEST})
target_include_directories(sdk_rare_path_tests PRIVATE e2e fault)
gtest_discover_tests(sdk_rare_path_tests WORKING_DIRECTORY ${SDK_TEST_RUN_DIR} DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 120)

# The fuzz targets of the receive side and the dispatcher (clang only): the
# core is built with coverage feedback, each harness with the fuzzer's main.
option(SDK_FUZZ "Build the fuzz target (clang)" OFF)
if(SDK_FUZZ)
  target_compile_options(sdk_core PRIVATE -fsanitize=fuzzer-no-link)
  add_executable(sdk_pump_fuzzer
    fuzz/pump_fuzzer.cpp
    fuzz/stream_oracle.cpp
    ${CMAKE_SOURCE_DIR}/src/api/exports.cpp)
  target_compile_options(sdk_pump_fuzzer PRIVATE -fsanitize=fuzzer)
  target_link_options(sdk_pump_fuzzer PRIVATE -fsanitize=fuzzer)
  target_link_libraries(sdk_pump_fuzzer PRIVATE sdk_core_static sdk4200_sim)

  # The same receive side in memory: no socket, no thread, a hundred times
  # the executions.
  add_executable(sdk_stream_fuzzer fuzz/stream_fuzzer.cpp fuzz/stream_oracle.cpp)
  target_compile_options(sdk_stream_fuzzer PRIVATE -fsanitize=fuzzer)
  target_link_options(sdk_stream_fuzzer PRIVATE -fsanitize=fuzzer)
  target_link_libraries(sdk_stream_fuzzer PRIVATE sdk_core_static)
endif()

# The soak run: short with the tests, long by hand (sdk_soak with no
# arguments: 1,000 cycles and 1,000,000 alarms).
add_executable(sdk_soak soak/soak.cpp)
target_link_libraries(sdk_soak PRIVATE SDK4200Client sdk4200_sim)
target_include_directories(sdk_soak PRIVATE ${CMAKE_SOURCE_DIR}/include)
add_test(NAME soak_short COMMAND sdk_soak --cycles 100 --alarms 50000 WORKING_DIRECTORY ${SDK_TEST_RUN_DIR})
set_tests_properties(soak_short PROPERTIES TIMEOUT 300)
