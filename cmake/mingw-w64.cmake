# Cross-build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64),
# posix thread model: the tests use std::thread, which the win32 model of
# this compiler lacks. The C and C++ runtimes are linked statically, so
# Kuvo.dll, kuvo.exe and the plug-ins need no MinGW DLL beside them.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KUVO_MINGW_PREFIX x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${KUVO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KUVO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KUVO_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KUVO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Tests and tools run under Wine (see the top CMakeLists.txt).
find_program(KUVO_WINE NAMES wine)
