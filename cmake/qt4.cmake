# Qt 4 for the toolchain files of the Qt 4 presets: by default the QtCore
# 4.8.7 that scripts/qt4 last installed for BRENLOW_QT4_TARGET; a Qt 4.8 SDK
# of one's own with -DQT_QMAKE_EXECUTABLE=<its qmake>. A build folder set up
# with the default of scripts/qt4's earlier folder (brenlow/ itself, without
# qt4-2/) moves to the current one.
set(BRENLOW_QT_MAJOR 4 CACHE STRING "Qt major version to build against (4 or 5)" FORCE)
if("$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(brenlow_cache "$ENV{HOME}/.cache")
else()
  set(brenlow_cache "$ENV{XDG_CACHE_HOME}")
endif()
set(brenlow_earlier_qmake "${brenlow_cache}/brenlow/qt-4.8.7-${BRENLOW_QT4_TARGET}/bin/qmake")
if(NOT QT_QMAKE_EXECUTABLE OR QT_QMAKE_EXECUTABLE STREQUAL brenlow_earlier_qmake)
  set(QT_QMAKE_EXECUTABLE "${brenlow_cache}/brenlow/qt4-2/qt-4.8.7-${BRENLOW_QT4_TARGET}/bin/qmake"
      CACHE FILEPATH "qmake of the Qt 4.8 to build against" FORCE)
endif()
