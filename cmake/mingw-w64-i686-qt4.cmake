# Production target: a 32-bit Windows DLL built with MinGW-w64 (i686) against
# a MinGW build of QtCore 4.8. The tools and tests use POSIX threads
# (std::thread); brenlow.dll, which has no thread of its own, is compiled and
# linked by the win32 thread model's compiler, whose runtime needs no
# winpthreads (that imports Windows Vista's GetTickCount64), so that it loads
# on Windows XP.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(BRENLOW_DLL_CXX_COMPILER i686-w64-mingw32-g++-win32)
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
