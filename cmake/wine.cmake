# Windows test programs run under Wine: CMAKE_CROSSCOMPILING_EMULATOR is a
# script with a Wine prefix of this build's own (build/<preset>/wine/), whose
# WINEPATH names the folders of QtCore4.dll and of the MinGW runtime DLLs that
# QtCore4.dll needs.

# The Windows form of an absolute path: Wine maps / to drive Z:.
function(brenlow_windows_path out path)
  string(REPLACE "/" "\\" windows "Z:${path}")
  set(${out} "${windows}" PARENT_SCOPE)
endfunction()

set(wine_dirs "")
foreach(dir ${QT_BINARY_DIR} ${QT_LIBRARY_DIR})
  if(EXISTS ${dir}/QtCore4.dll)
    list(APPEND wine_dirs ${dir})
    break()
  endif()
endforeach()
foreach(dll libgcc_s_dw2-1.dll libgcc_s_seh-1.dll libgcc_s_sjlj-1.dll libstdc++-6.dll
            libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE file OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${file}" AND EXISTS "${file}")
    get_filename_component(dir "${file}" REALPATH)
    get_filename_component(dir "${dir}" DIRECTORY)
    list(APPEND wine_dirs ${dir})
  endif()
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
