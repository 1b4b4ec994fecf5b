# Production target: a 32-bit Windows DLL built with MinGW-w64 (i686, POSIX
# threads) against a MinGW build of QtCore 4.8.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The C++ and thread runtimes linked in, so that the DLL and the test programs
# need nothing beyond QtCore4.dll and Windows' own DLLs.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(BRENLOW_QT4_TARGET mingw-i686)
include(${CMAKE_CURRENT_LIST_DIR}/qt4.cmake)
