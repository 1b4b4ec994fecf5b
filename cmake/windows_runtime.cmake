# The DLLs a Windows program of this build needs beside it, as the release
# zip lays them out in tools\: QtCore4.dll, and the MinGW runtime DLLs that
# QtCore4.dll links (the programs and brenlow.dll link theirs in).
set(BRENLOW_WINDOWS_RUNTIME_DLLS "")
foreach(dir ${QT_BINARY_DIR} ${QT_LIBRARY_DIR})
  if(EXISTS ${dir}/QtCore4.dll)
    list(APPEND BRENLOW_WINDOWS_RUNTIME_DLLS ${dir}/QtCore4.dll)
    break()
  endif()
endforeach()
foreach(dll libgcc_s_dw2-1.dll libgcc_s_seh-1.dll libgcc_s_sjlj-1.dll libstdc++-6.dll
            libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE file OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${file}" AND EXISTS "${file}")
    get_filename_component(file "${file}" REALPATH)
    list(APPEND BRENLOW_WINDOWS_RUNTIME_DLLS ${file})
  endif()
endforeach()
