# SDK4200Client.Net, the .NET wrapper, built with Mono's C# compiler when it
# is installed (mono-devel): SDK4200Client.Net.dll and its doc file in the
# build folder, the test runner beside them, and the NuGet package when
# nuget is installed and SDK_DOTNET_NATIVE_DLL names the 32-bit
# sdk4200.dll it carries (scripts/test-dotnet.sh passes the one of the
# Windows stage's build).
set(SDK_DOTNET_NATIVE_DLL "" CACHE FILEPATH "The 32-bit sdk4200.dll the NuGet package carries")

find_program(SDK_MCS mcs)
if(NOT SDK_MCS)
  message(STATUS "SDK4200Client.Net: mcs not found (install mono-devel); not built")
  return()
endif()
# The .NET Framework 4.6.1 reference assemblies: the wrapper compiles
# against the API that .NET Framework, Mono and .NET all have.
get_filename_component(sdk_mono_bin ${SDK_MCS} DIRECTORY)
find_path(SDK_DOTNET_REFERENCES mscorlib.dll PATHS ${sdk_mono_bin}/../lib/mono/4.6.1-api NO_DEFAULT_PATH)
if(NOT SDK_DOTNET_REFERENCES)
  message(STATUS "SDK4200Client.Net: no .NET Framework 4.6.1 reference assemblies (install mono-devel); not built")
  return()
endif()

set(sdk_dotnet_dir ${CMAKE_CURRENT_LIST_DIR})
set(sdk_dotnet_refs -nostdlib -r:${SDK_DOTNET_REFERENCES}/mscorlib.dll -r:${SDK_DOTNET_REFERENCES}/System.dll
  -r:${SDK_DOTNET_REFERENCES}/System.Core.dll -r:${SDK_DOTNET_REFERENCES}/System.Xml.dll
  -r:${SDK_DOTNET_REFERENCES}/System.Runtime.Serialization.dll)
configure_file(${sdk_dotnet_dir}/src/AssemblyInfo.cs.in ${CMAKE_BINARY_DIR}/dotnet/AssemblyInfo.cs @ONLY)
file(GLOB sdk_dotnet_sources CONFIGURE_DEPENDS ${sdk_dotnet_dir}/src/*.cs)
list(APPEND sdk_dotnet_sources ${CMAKE_BINARY_DIR}/dotnet/AssemblyInfo.cs)

set(SDK_DOTNET_ASSEMBLY ${CMAKE_BINARY_DIR}/SDK4200Client.Net.dll)
set(SDK_DOTNET_DOC ${CMAKE_BINARY_DIR}/SDK4200Client.Net.xml)
add_custom_command(OUTPUT ${SDK_DOTNET_ASSEMBLY} ${SDK_DOTNET_DOC}
  COMMAND ${SDK_MCS} -nologo -target:library -warn:4 -warnaserror -optimize+ -debug- ${sdk_dotnet_refs}
          -doc:${SDK_DOTNET_DOC} -out:${SDK_DOTNET_ASSEMBLY} ${sdk_dotnet_sources}
  DEPENDS ${sdk_dotnet_sources}
  COMMENT "SDK4200Client.Net.dll"
  VERBATIM)
add_custom_target(sdk_dotnet ALL DEPENDS ${SDK_DOTNET_ASSEMBLY} ${SDK_DOTNET_DOC})

# The console test runner, run by scripts/test-dotnet.sh against the Linux
# library and the simulator.
file(GLOB sdk_dotnet_test_sources CONFIGURE_DEPENDS ${sdk_dotnet_dir}/tests/*.cs)
set(sdk_dotnet_tests ${CMAKE_BINARY_DIR}/SDK4200Client.Net.Tests.exe)
add_custom_command(OUTPUT ${sdk_dotnet_tests}
  COMMAND ${SDK_MCS} -nologo -target:exe -warn:4 -warnaserror -debug+ -r:${SDK_DOTNET_ASSEMBLY}
          -out:${sdk_dotnet_tests} ${sdk_dotnet_test_sources}
  DEPENDS ${sdk_dotnet_test_sources} ${SDK_DOTNET_ASSEMBLY}
  COMMENT "SDK4200Client.Net.Tests.exe"
  VERBATIM)
add_custom_target(sdk_dotnet_tests ALL DEPENDS ${sdk_dotnet_tests})

find_program(SDK_NUGET nuget)
if(NOT SDK_DOTNET_NATIVE_DLL)
  message(STATUS "SDK4200Client.Net: no NuGet package (set SDK_DOTNET_NATIVE_DLL to the 32-bit sdk4200.dll)")
elseif(NOT EXISTS ${SDK_DOTNET_NATIVE_DLL})
  message(WARNING "SDK4200Client.Net: no NuGet package: ${SDK_DOTNET_NATIVE_DLL} does not exist")
elseif(NOT SDK_NUGET)
  message(STATUS "SDK4200Client.Net: nuget not found (install nuget); no NuGet package")
else()
  configure_file(${sdk_dotnet_dir}/SDK4200Client.Net.nuspec.in ${CMAKE_BINARY_DIR}/dotnet/SDK4200Client.Net.nuspec
    @ONLY)
  set(SDK_DOTNET_PACKAGE ${CMAKE_BINARY_DIR}/SDK4200Client.Net.${PROJECT_VERSION}.nupkg)
  add_custom_command(OUTPUT ${SDK_DOTNET_PACKAGE}
    COMMAND ${CMAKE_COMMAND} -DNUGET=${SDK_NUGET} -DSTAGE=${CMAKE_BINARY_DIR}/dotnet/package -DOUT=${CMAKE_BINARY_DIR}
            -DASSEMBLY=${SDK_DOTNET_ASSEMBLY} -DDOC=${SDK_DOTNET_DOC} -DNATIVE=${SDK_DOTNET_NATIVE_DLL}
            -DNUSPEC=${CMAKE_BINARY_DIR}/dotnet/SDK4200Client.Net.nuspec
            -DTARGETS=${sdk_dotnet_dir}/build/SDK4200Client.Net.targets -DREADME=${sdk_dotnet_dir}/README.md
            -DVERSION=${PROJECT_VERSION} -P ${sdk_dotnet_dir}/pack.cmake
    DEPENDS ${SDK_DOTNET_ASSEMBLY} ${SDK_DOTNET_DOC} ${SDK_DOTNET_NATIVE_DLL} ${sdk_dotnet_dir}/pack.cmake
            ${sdk_dotnet_dir}/build/SDK4200Client.Net.targets ${sdk_dotnet_dir}/README.md
            ${CMAKE_BINARY_DIR}/dotnet/SDK4200Client.Net.nuspec
    COMMENT "SDK4200Client.Net.${PROJECT_VERSION}.nupkg"
    VERBATIM)
  add_custom_target(sdk_dotnet_package ALL DEPENDS ${SDK_DOTNET_PACKAGE})
endif()
