# Run at every build (cmake -P): writes dmrhost_version.h with the project's version
# and `git describe` of the source tree, touching the file only when that changed so
# an unchanged tree rebuilds nothing. Wants SOURCE_DIR, OUTPUT and VERSION.
set(describe "")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} describe --tags --always --dirty
    OUTPUT_VARIABLE describe OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed)
    set(describe "")
  endif()
endif()
set(text "// Written by the build; see tools/dmrhost/cmake/version.cmake.\n#pragma once\n#define DMRHOST_VERSION \"${VERSION}\"\n#define DMRHOST_GIT_DESCRIBE \"${describe}\"\n")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
