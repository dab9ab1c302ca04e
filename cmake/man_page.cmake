# zel_add_man_page(NAME POD): builds the section 1 man page NAME.1 from the POD file with
# pod2man (Debian's perl), into the current binary directory, where `man -l NAME.1`
# reads it, and installs it gzipped (gzip -9n: no name or time stamp, as Debian wants)
# under share/man/man1, where `man NAME` finds it. Without pod2man no page is made.
find_program(ZEL_POD2MAN pod2man)
find_program(ZEL_GZIP gzip REQUIRED)
if(NOT ZEL_POD2MAN)
  message(STATUS "zel_vhd: not making the man pages: pod2man (Debian's perl) is not installed")
endif()

function(zel_add_man_page name pod)
  if(NOT ZEL_POD2MAN)
    return()
  endif()
  get_filename_component(pod ${pod} ABSOLUTE)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${name}.1)
  add_custom_command(
    OUTPUT ${page} ${page}.gz
    COMMAND ${ZEL_POD2MAN} --errors=die --utf8 --section=1 --name=${name}
            --center=zel_vhd --release=${PROJECT_VERSION} ${pod} ${page}
    COMMAND ${ZEL_GZIP} -9nkf ${page}
    DEPENDS ${pod}
    COMMENT "Making the man page ${name}(1)"
    VERBATIM)
  add_custom_target(${name}_man_page ALL DEPENDS ${page} ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
