# The version macros of brenlow.h (HEADER) against the project's VERSION:
# each number, and the string that joins them.
file(STRINGS ${HEADER} lines REGEX "^#define BRENLOW_VERSION_")
foreach(line IN LISTS lines)
  if(line MATCHES "^#define (BRENLOW_VERSION_[A-Z]+) \"?([0-9.]+)\"?$")
    set(${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
  endif()
endforeach()
string(REPLACE "." ";" parts ${VERSION})
list(GET parts 0 major)
list(GET parts 1 minor)
list(GET parts 2 patch)
set(found "${BRENLOW_VERSION_MAJOR}/${BRENLOW_VERSION_MINOR}/${BRENLOW_VERSION_PATCH}/${BRENLOW_VERSION_STRING}")
set(expected "${major}/${minor}/${patch}/${VERSION}")
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "brenlow.h names the version ${found} (major/minor/patch/string), "
                      "the project ${expected}")
endif()
