# The DLL as a Windows host meets it: loaded with LoadLibrary, its exports
# resolved by name, unloaded with FreeLibrary. It links the simulator, not
# the import library, so that nothing keeps the DLL loaded between tests.
add_executable(sdk_dll_load_tests ${CMAKE_CURRENT_LIST_DIR}/dll_load_test.cpp)
target_link_libraries(sdk_dll_load_tests PRIVATE sdk4200_sim version ${SDK_GTEST})
target_include_directories(sdk_dll_load_tests PRIVATE ${CMAKE_SOURCE_DIR}/include)
# Built with the DLL, which it loads at run time.
add_dependencies(sdk_dll_load_tests SDK4200Client)
gtest_discover_tests(sdk_dll_load_tests WORKING_DIRECTORY ${SDK_TEST_RUN_DIR} DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 120)
