# dmrhost's version header, and its man page and bash completion made from the
# command table and the --help texts by the program just built.
set(DMRHOST_VERSION_H ${CMAKE_BINARY_DIR}/generated/dmrhost_version.h)
add_custom_target(dmrhost_version
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUTPUT=${DMRHOST_VERSION_H}
          -DVERSION=${PROJECT_VERSION} -P ${CMAKE_CURRENT_LIST_DIR}/version.cmake
  BYPRODUCTS ${DMRHOST_VERSION_H}
  COMMENT "dmrhost version")
add_dependencies(dmrhost dmrhost_version)

set(DMRHOST_MAN ${CMAKE_BINARY_DIR}/share/man/man1/dmrhost.1)
set(DMRHOST_COMPLETION ${CMAKE_BINARY_DIR}/share/bash-completion/completions/dmrhost)
add_custom_command(OUTPUT ${DMRHOST_MAN} ${DMRHOST_COMPLETION}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/share/man/man1
          ${CMAKE_BINARY_DIR}/share/bash-completion/completions
  COMMAND sh -c "\"$1\" --man > \"$2\" && \"$1\" --completion bash > \"$3\"" sh
          $<TARGET_FILE:dmrhost> ${DMRHOST_MAN} ${DMRHOST_COMPLETION}
  DEPENDS dmrhost
  COMMENT "dmrhost man page and bash completion"
  VERBATIM)
add_custom_target(dmrhost_docs ALL DEPENDS ${DMRHOST_MAN} ${DMRHOST_COMPLETION})

install(TARGETS dmrhost RUNTIME DESTINATION bin)
install(FILES ${DMRHOST_MAN} DESTINATION share/man/man1)
install(FILES ${DMRHOST_COMPLETION} DESTINATION share/bash-completion/completions)
