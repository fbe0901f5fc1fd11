# What `cmake --install` puts under the prefix: the library, the header, a
# pkg-config file, a CMake package config with the imported target
# SDK4200Client::SDK4200Client, the two tools with their manual pages, the
# simulator's data file, the docs and the examples. The packages made from
# it are in cmake/cpack.cmake.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SDK_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/SDK4200Client)

# The instance interface's library and header go beside the first's, in the
# same package and the same CMake export (SDK4200Client::sdk4200).
install(TARGETS SDK4200Client sdk4200 EXPORT SDK4200ClientTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/SDK4200Client.h include/sdk4200.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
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

# The installed monitor finds the installed library beside it. Under /usr
# (the .deb) the library is in the loader's own path, so the monitor there
# carries no search path.
if(NOT WIN32)
  file(RELATIVE_PATH SDK_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  set_target_properties(sdk4200-monitor PROPERTIES INSTALL_RPATH "$ORIGIN/${SDK_BIN_TO_LIB}")
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}/usr/${CMAKE_INSTALL_BINDIR}/sdk4200-monitor\")
    endif()")
endif()

# The docs and the examples.
set(SDK_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/sdk4200client)
file(GLOB SDK_DOCS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/*.md)
install(FILES README.md CHANGELOG.md ${SDK_DOCS} DESTINATION ${SDK_DOC_DIR})
if(WIN32)
  install(DIRECTORY examples/ DESTINATION ${SDK_DOC_DIR}/examples)
else()
  # The C# example's library map, beside it, names the installed library by
  # its full path.
  install(DIRECTORY examples/ DESTINATION ${SDK_DOC_DIR}/examples PATTERN Host.exe.config EXCLUDE)
  configure_file(cmake/install_dllmap.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/install_dllmap.cmake @ONLY)
  install(SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/install_dllmap.cmake)
endif()
if(WIN32)
  install(FILES LICENSE DESTINATION ${SDK_DOC_DIR})
else()
  # Where a Debian system keeps a package's licence.
  install(FILES LICENSE DESTINATION ${SDK_DOC_DIR} RENAME copyright)
endif()

# sdk_gzip(FILE): FILE becomes FILE.gz, as a Debian system keeps manual
# pages and changelogs (-n: no name or time inside, so that builds are the
# same).
function(sdk_gzip file)
  find_program(SDK_GZIP gzip REQUIRED)
  execute_process(COMMAND ${SDK_GZIP} -9nf ${file} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${file}")
  endif()
endfunction()

# The manual pages of the tools.
if(NOT WIN32)
  foreach(page sdk4200-monitor.1 sdk4200-sim.1)
    configure_file(docs/man/${page}.in ${CMAKE_CURRENT_BINARY_DIR}/man/${page} @ONLY)
    sdk_gzip(${CMAKE_CURRENT_BINARY_DIR}/man/${page})
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
endif()

# The bridge, its systemd unit and an example of its settings: a component
# of its own, left out of the default install and of the library's .deb
# (it needs libmosquitto and SQLite), installed with
# `cmake --install BUILD --component bridge`.
if(SDK_BUILD_BRIDGE)
  install(TARGETS sdk4200-bridge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT bridge EXCLUDE_FROM_ALL)
  set_target_properties(sdk4200-bridge PROPERTIES INSTALL_RPATH "$ORIGIN/${SDK_BIN_TO_LIB}")
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}/usr/${CMAKE_INSTALL_BINDIR}/sdk4200-bridge\")
    endif()" COMPONENT bridge EXCLUDE_FROM_ALL)
  configure_file(tools/bridge/sdk4200-bridge.service.in ${CMAKE_CURRENT_BINARY_DIR}/sdk4200-bridge.service @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/sdk4200-bridge.service DESTINATION lib/systemd/system
    COMPONENT bridge EXCLUDE_FROM_ALL)
  install(FILES tools/bridge/sdk4200-bridge.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/sdk4200client
    COMPONENT bridge EXCLUDE_FROM_ALL)
  configure_file(docs/man/sdk4200-bridge.1.in ${CMAKE_CURRENT_BINARY_DIR}/man/sdk4200-bridge.1 @ONLY)
  sdk_gzip(${CMAKE_CURRENT_BINARY_DIR}/man/sdk4200-bridge.1)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/sdk4200-bridge.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT bridge EXCLUDE_FROM_ALL)
endif()
