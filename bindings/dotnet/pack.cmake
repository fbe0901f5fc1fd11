# Makes SDK4200Client.Net.<version>.nupkg with nuget from a staging folder
# laid out as the package is: the assembly and its doc file for .NET
# Framework 4.6.1 and later (and .NET, which loads it too), the 32-bit DLL
# for win-x86 hosts, and the MSBuild file that puts that DLL beside the
# output of projects that do not take native assets by runtime identifier.
#
# The nuspec's licence and readme elements are newer than the nuget that
# Debian has: they are added to the nuspec inside the package it made.
#   cmake -DNUGET=... -DSTAGE=dir -DOUT=dir -DASSEMBLY=dll -DDOC=xml -DNATIVE=dll -DNUSPEC=file -DTARGETS=file
#         -DREADME=file -DVERSION=x.y.z -P pack.cmake
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/lib/net461 ${STAGE}/runtimes/win-x86/native ${STAGE}/build/net461)
file(COPY ${ASSEMBLY} ${DOC} DESTINATION ${STAGE}/lib/net461)
file(COPY ${NATIVE} DESTINATION ${STAGE}/runtimes/win-x86/native)
file(COPY ${TARGETS} DESTINATION ${STAGE}/build/net461)
file(COPY ${README} DESTINATION ${STAGE})
get_filename_component(name ${NUSPEC} NAME)
file(COPY ${NUSPEC} DESTINATION ${STAGE})
execute_process(COMMAND ${NUGET} pack ${name} -OutputDirectory ${OUT} -NonInteractive -NoPackageAnalysis
  WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nuget pack failed:\n${output}")
endif()

string(REGEX REPLACE "\\.nuspec$" "" id ${name})
set(package ${OUT}/${id}.${VERSION}.nupkg)
set(unpacked ${STAGE}/unpacked)
file(MAKE_DIRECTORY ${unpacked})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${package} WORKING_DIRECTORY ${unpacked} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${package}")
endif()
file(READ ${unpacked}/${name} packed)
string(REPLACE "</metadata>" "<license type=\"expression\">MIT</license><readme>README.md</readme></metadata>" packed
  "${packed}")
file(WRITE ${unpacked}/${name} "${packed}")
file(GLOB_RECURSE entries RELATIVE ${unpacked} ${unpacked}/*)
file(REMOVE ${package})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${package} --format=zip ${entries}
  WORKING_DIRECTORY ${unpacked} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot pack ${package} again")
endif()
