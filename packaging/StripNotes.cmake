# Runs in CPack after the install into its staging folder: drops the .comment and .note sections
# from the programs, as Debian's dh_strip does.
find_program(STRIP_PROGRAM strip REQUIRED)
file(GLOB programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/*")
foreach(program ${programs})
  execute_process(COMMAND ${STRIP_PROGRAM} --remove-section=.comment --remove-section=.note ${program}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "strip failed for ${program}")
  endif()
endforeach()
