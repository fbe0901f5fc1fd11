# The release packages, made by `cmake --build BUILD --target package`
# from what `cmake --install` puts in place (cmake/packaging.cmake):
#   Linux:   sdk4200client_VERSION_ARCH.deb (installs under /usr)
#   Windows: sdk4200client-VERSION-win32.zip (one folder with bin, lib,
#            include and share)
# scripts/test-packages.sh builds both and checks what they hold.
set(CPACK_PACKAGE_NAME sdk4200client)
set(CPACK_PACKAGE_VENDOR "The SDK4200Client authors")
set(CPACK_PACKAGE_CONTACT "SDK4200Client maintainers <maintainers@sdk4200client.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "client library for the alarm management platform")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
# Only the install rules: no sources, no build tree.
set(CPACK_SOURCE_GENERATOR "")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-win32)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The run-time dependencies from the binaries (dpkg-shlibdeps, of
  # dpkg-dev; without it the package names none), and a shlibs file so that
  # packages built against this one depend on it.
  find_program(SDK_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(SDK_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    message(STATUS "dpkg-shlibdeps not found: the .deb will name no dependencies")
  endif()
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
  # CPack puts the summary first and indents these lines.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "SDK4200Client connects an application to an alarm management platform over
one TCP connection: one callback receives every alarm, machine status and
answer as a JSON or XML text; the application sends place, remove and
bypass requests. It keeps the link alive, reconnects and writes a daily log.

This package holds the shared library, its C header, pkg-config and CMake
package files, the platform simulator sdk4200-sim, the terminal monitor
sdk4200-monitor, their manual pages, the docs and the examples.")
  # The loader's cache is refreshed by dpkg's trigger, not by a script.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/cmake/deb/triggers)
  # The control files take the modes lintian wants, whatever the checkout's umask.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # For a system install under /usr (the .deb): the package's changelog as
  # a Debian system keeps it, beside CHANGELOG.md, and lintian's notes on
  # what this package does on purpose.
  configure_file(cmake/deb/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/deb/changelog @ONLY)
  sdk_gzip(${CMAKE_CURRENT_BINARY_DIR}/deb/changelog)
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      file(INSTALL \"${CMAKE_CURRENT_BINARY_DIR}/deb/changelog.gz\"
        DESTINATION \"/usr/${SDK_DOC_DIR}\")
      file(INSTALL \"${CMAKE_CURRENT_SOURCE_DIR}/cmake/deb/lintian-overrides\"
        DESTINATION \"/usr/share/lintian/overrides\" RENAME sdk4200client)
    endif()")
endif()

include(CPack)
