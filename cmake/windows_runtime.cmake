# The DLLs a Windows program of this build needs beside it, as the release
# zip lays them out in tools\: QtCore4.dll, and the MinGW runtime DLLs that
# QtCore4.dll links, which lie beside it (scripts/qt4 puts them there, as Qt's
# MinGW SDKs do); the programs and brenlow.dll link theirs in.
set(BRENLOW_WINDOWS_RUNTIME_DLLS "")
foreach(dir ${QT_BINARY_DIR} ${QT_LIBRARY_DIR})
  if(EXISTS ${dir}/QtCore4.dll)
    list(APPEND BRENLOW_WINDOWS_RUNTIME_DLLS ${dir}/QtCore4.dll)
    foreach(dll libgcc_s_dw2-1.dll libgcc_s_seh-1.dll libgcc_s_sjlj-1.dll libstdc++-6.dll
                libwinpthread-1.dll)
      if(EXISTS ${dir}/${dll})
        list(APPEND BRENLOW_WINDOWS_RUNTIME_DLLS ${dir}/${dll})
      endif()
    endforeach()
    break()
  endif()
endforeach()
