# Cross-builds for 64-bit Windows with Debian's MinGW-w64 and runs what it
# built under Wine (ctest, gtest_discover_tests):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# Needs g++-mingw-w64-x86-64-posix: GoogleTest wants std::mutex, which
# GCC 12's win32 thread model lacks. The unsuffixed x86_64-w64-mingw32-g++
# is the win32 one whenever both are installed, so the names are explicit.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)  # GoogleTest's project() enables C

# Headers, libraries and CMake packages from the MinGW tree only, never the
# build machine's; programs (python3, wine) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(TOMBREL_WINE wine)
if(TOMBREL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
endif()
