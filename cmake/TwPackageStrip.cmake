# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the files it is about to package: each
# shared object stripped as Debian's dh_strip strips a library, its unneeded symbols,
# the compiler's .comment and the .note section removed.
find_program(tw_strip NAMES strip REQUIRED)
file(GLOB_RECURSE tw_objects LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*.so" "${CPACK_TEMPORARY_DIRECTORY}/*.so.*")
foreach(object IN LISTS tw_objects)
  if(NOT IS_SYMLINK "${object}")
    execute_process(COMMAND "${tw_strip}" --remove-section=.comment --remove-section=.note --strip-unneeded "${object}"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
list(LENGTH tw_objects tw_count)
message(STATUS "Stripped ${tw_count} shared objects")
