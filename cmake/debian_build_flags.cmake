# A Release build on Debian is built as Debian builds its packages: with the compiler
# and linker flags of dpkg-buildflags, hardening included (stack protector, fortified
# functions, read-only relocations bound at load time), so that the .deb made from it
# is hardened as Debian's own are. DEB_BUILD_MAINT_OPTIONS and dpkg-buildflags' other
# variables still adjust them. The flags come after CMake's own for the build type, so
# Debian's optimisation level (-O2) is the one used.
find_program(ZEL_DPKG_BUILDFLAGS dpkg-buildflags)
set(zel_debian_flags_default OFF)
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND ZEL_DPKG_BUILDFLAGS AND NOT ZEL_SANITIZE
   AND NOT CMAKE_CROSSCOMPILING)
  set(zel_debian_flags_default ON)
endif()
option(ZEL_DEBIAN_BUILD_FLAGS "Build with Debian's flags (dpkg-buildflags, hardening=+all)"
       ${zel_debian_flags_default})

if(ZEL_DEBIAN_BUILD_FLAGS)
  if(NOT ZEL_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "ZEL_DEBIAN_BUILD_FLAGS needs dpkg-buildflags (Debian's dpkg-dev)")
  endif()
  # dpkg-buildflags maps the directory it runs in to "." in the debug information.
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env
              "DEB_BUILD_MAINT_OPTIONS=hardening=+all $ENV{DEB_BUILD_MAINT_OPTIONS}"
              ${ZEL_DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE zel_flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(zel_debian_${kind} UNIX_COMMAND "${zel_flags}")
  endforeach()
  add_compile_options(${zel_debian_CPPFLAGS} ${zel_debian_CXXFLAGS})
  add_link_options(${zel_debian_LDFLAGS})
  list(JOIN zel_debian_CPPFLAGS " " zel_shown_cppflags)
  list(JOIN zel_debian_CXXFLAGS " " zel_shown_cxxflags)
  list(JOIN zel_debian_LDFLAGS " " zel_shown_ldflags)
  message(STATUS "zel_vhd: building with Debian's flags: ${zel_shown_cppflags} "
                 "${zel_shown_cxxflags}; linking with ${zel_shown_ldflags}")
endif()
