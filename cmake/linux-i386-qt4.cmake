# The host's Qt on the host's ABI: 32-bit x86 against QtCore 4.8.
include(${CMAKE_CURRENT_LIST_DIR}/linux-i386.cmake)
set(BRENLOW_QT4_TARGET linux-i386)
include(${CMAKE_CURRENT_LIST_DIR}/qt4.cmake)
