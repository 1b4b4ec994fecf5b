# The manual page of a program, written after each build of it from its
# --help (scripts/manpage), into man/ of the build tree and installed to
# share/man/man1. Only where the build runs its own programs.
function(brenlow_man_page target summary guide)
  if(CMAKE_CROSSCOMPILING OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    return()
  endif()
  set(page ${CMAKE_BINARY_DIR}/man/${target}.1)
  add_custom_command(OUTPUT ${page}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                     COMMAND ${PROJECT_SOURCE_DIR}/scripts/manpage $<TARGET_FILE:${target}>
                             ${summary} /usr/share/doc/brenlow-tools/${guide} ${page}
                     DEPENDS ${target} ${PROJECT_SOURCE_DIR}/scripts/manpage
                             ${PROJECT_SOURCE_DIR}/CHANGELOG.md
                     VERBATIM)
  add_custom_target(${target}-man ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
