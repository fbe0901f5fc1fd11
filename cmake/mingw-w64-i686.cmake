# Cross build of the 32-bit Windows DLL with Debian's mingw-w64 (the
# g++-mingw-w64-i686-posix package):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
# The posix flavour of the compiler is the one whose C++ runtime has
# std::thread and std::mutex, which the tests and the simulator use.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(SDK_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${SDK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SDK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${SDK_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${SDK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
