# Production target: a 32-bit Windows DLL built with MinGW-w64 (i686) against
# Qt 4.8. Pass the Qt 4 qmake with -DQT_QMAKE_EXECUTABLE=<qt4>/bin/qmake.exe
# (or qmake-qt4 of a cross Qt build).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(BRENLOW_QT_MAJOR 4 CACHE STRING "" FORCE)
set(BRENLOW_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(BRENLOW_BUILD_TOOLS OFF CACHE BOOL "" FORCE)
# The C exports use __cdecl, whose names MinGW leaves undecorated; keep the
# import library and a plain DLL name.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
