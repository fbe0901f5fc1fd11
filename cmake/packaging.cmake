# What `cmake --install` puts under the prefix: the library, the header, a
# pkg-config file, a CMake package config with the imported target
# SDK4200Client::SDK4200Client, the two tools and the simulator's data file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SDK_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/SDK4200Client)

install(TARGETS SDK4200Client EXPORT SDK4200ClientTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/SDK4200Client.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
  # Beside the import library, for hosts that make their own (lib.exe /DEF).
  install(FILES ${CMAKE_BINARY_DIR}/SDK4200Client.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
install(TARGETS sdk4200-sim sdk4200-monitor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES tools/platform-sim/sim_data.txt DESTINATION ${CMAKE_INSTALL_DATADIR}/sdk4200client)

install(EXPORT SDK4200ClientTargets NAMESPACE SDK4200Client:: DESTINATION ${SDK_CMAKE_PACKAGE_DIR})
configure_package_config_file(cmake/SDK4200ClientConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/SDK4200ClientConfig.cmake INSTALL_DESTINATION ${SDK_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/SDK4200ClientConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/SDK4200ClientConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/SDK4200ClientConfigVersion.cmake DESTINATION ${SDK_CMAKE_PACKAGE_DIR})

file(RELATIVE_PATH SDK_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" SDK_PC_TO_PREFIX "${SDK_PC_TO_PREFIX}")
configure_file(cmake/sdk4200client.pc.in ${CMAKE_CURRENT_BINARY_DIR}/sdk4200client.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/sdk4200client.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The installed monitor finds the installed library beside it.
if(NOT WIN32)
  file(RELATIVE_PATH SDK_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  set_target_properties(sdk4200-monitor PROPERTIES INSTALL_RPATH "$ORIGIN/${SDK_BIN_TO_LIB}")
endif()
