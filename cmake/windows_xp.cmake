# Windows files that load on Windows XP: compiled and linked by the
# toolchain's BRENLOW_DLL_CXX_COMPILER (the win32 thread model's, whose runtime
# needs no winpthreads; cmake/with-compiler runs it in place of CMake's
# compiler), with PE OS and subsystem version 5.1.
function(brenlow_for_windows_xp target)
  set(launcher ${PROJECT_SOURCE_DIR}/cmake/with-compiler ${BRENLOW_DLL_CXX_COMPILER})
  set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${launcher}"
                                             CXX_LINKER_LAUNCHER "${launcher}")
  target_link_options(${target} PRIVATE "LINKER:--major-os-version,5,--minor-os-version,1"
                      "LINKER:--major-subsystem-version,5,--minor-subsystem-version,1")
endfunction()
