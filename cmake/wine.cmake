# Windows test programs run under Wine: CMAKE_CROSSCOMPILING_EMULATOR is a
# script with a Wine prefix of this build's own (build/<preset>/wine/), whose
# WINEPATH names the folders of QtCore4.dll and of the MinGW runtime DLLs that
# QtCore4.dll needs (BRENLOW_WINDOWS_RUNTIME_DLLS, of windows_runtime.cmake).

# The Windows form of an absolute path: Wine maps / to drive Z:.
function(brenlow_windows_path out path)
  string(REPLACE "/" "\\" windows "Z:${path}")
  set(${out} "${windows}" PARENT_SCOPE)
endfunction()

set(wine_dirs "")
foreach(dll IN LISTS BRENLOW_WINDOWS_RUNTIME_DLLS)
  get_filename_component(dir "${dll}" DIRECTORY)
  list(APPEND wine_dirs ${dir})
endforeach()
list(REMOVE_DUPLICATES wine_dirs)
set(BRENLOW_WINE_PATH "")
foreach(dir IN LISTS wine_dirs)
  brenlow_windows_path(windows "${dir}")
  list(APPEND BRENLOW_WINE_PATH "${windows}")
endforeach()
set(BRENLOW_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine/prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/wine-run.in ${CMAKE_BINARY_DIR}/wine/run
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE @ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine/run)
