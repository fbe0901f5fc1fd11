# Makes SDK4200Client.Net.<version>.nupkg with nuget from a staging folder
# laid out as the package is: the assembly and its doc file for .NET
# Framework 4.6.1 and later (and .NET, which loads it too), the 32-bit DLL
# for win-x86 hosts, and the MSBuild file that puts that DLL beside the
# output of projects that do not take native assets by runtime identifier.
#   cmake -DNUGET=... -DSTAGE=dir -DOUT=dir -DASSEMBLY=dll -DDOC=xml -DNATIVE=dll -DNUSPEC=file -DTARGETS=file
#         -P pack.cmake
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/lib/net461 ${STAGE}/runtimes/win-x86/native ${STAGE}/build/net461)
file(COPY ${ASSEMBLY} ${DOC} DESTINATION ${STAGE}/lib/net461)
file(COPY ${NATIVE} DESTINATION ${STAGE}/runtimes/win-x86/native)
file(COPY ${TARGETS} DESTINATION ${STAGE}/build/net461)
file(COPY ${NUSPEC} DESTINATION ${STAGE})
get_filename_component(name ${NUSPEC} NAME)
execute_process(COMMAND ${NUGET} pack ${name} -OutputDirectory ${OUT} -NonInteractive -NoPackageAnalysis
  WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nuget pack failed:\n${output}")
endif()
