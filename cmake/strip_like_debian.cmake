# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged files before it makes the .deb:
# strips each ELF file as Debian's dh_strip does, which a plain strip does not: shared
# objects (the module, the nbdkit plugin and filter, the Python extension) keep only
# the symbols that linking needs, and every file loses the compiler's .comment and the
# .note section. CPACK_ZEL_STRIP is the build's strip.
if(NOT CPACK_TEMPORARY_DIRECTORY OR NOT IS_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}")
  message(FATAL_ERROR "strip_like_debian.cmake runs in CPack, on its staging directory")
endif()
file(GLOB_RECURSE zel_staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS zel_staged)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" zel_magic LIMIT 4 HEX)
  if(NOT zel_magic STREQUAL "7f454c46")  # "\x7fELF"
    continue()
  endif()
  set(zel_strip_options --remove-section=.comment --remove-section=.note)
  if(file MATCHES "\\.so(\\.[0-9]+)*$")
    list(APPEND zel_strip_options --strip-unneeded)
  endif()
  execute_process(COMMAND "${CPACK_ZEL_STRIP}" ${zel_strip_options} "${file}"
                  COMMAND_ERROR_IS_FATAL ANY)
  file(RELATIVE_PATH zel_shown "${CPACK_TEMPORARY_DIRECTORY}" "${file}")
  list(JOIN zel_strip_options " " zel_strip_options)
  message(STATUS "stripped ${zel_shown}: strip ${zel_strip_options}")
endforeach()
