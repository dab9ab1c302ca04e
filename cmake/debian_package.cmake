# `cpack -G DEB` in the build directory makes zel-vhd_<version>_<arch>.deb from the install
# rules: the tool in /usr/bin, the module in /usr/lib/zel/plugins, the nbdkit plugin in
# nbdkit's plugin directory and the nbdkit filter in its filter directory, the Python
# package zelvhd in /usr/lib/python3/dist-packages, the headers, the CMake package, the
# pkg-config file, the man pages, the bash completion and the docs, with the copyright
# file and the changelog in /usr/share/doc/zel-vhd as Debian wants them.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zel-vhd)  # Debian package names allow no underscore
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the zel_vhd authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION [[
zel_vhd lets a zel host application read fixed and dynamic VHD disk images.
This package holds the module, the zel-vhd command-line tool, the nbdkit
plugin zelvhd that serves VHD images over NBD, the nbdkit filter zelvhd that
serves the VHD image found in another plugin's data (a web server, an xz file,
a tar archive), the Python 3 package zelvhd (import zelvhd: disks and
partitions as read-only file objects), the host interface headers with a CMake
package and a pkg-config file, and the docs.]])
set(CPACK_PACKAGE_CONTACT "zel_vhd maintainers <maintainers@zel-vhd.invalid>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps (from dpkg-dev) derives Depends from the libraries the files link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The plugin and the filter are loaded by nbdkit, which dpkg-shlibdeps cannot see; the
# completion is read by bash-completion.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nbdkit, bash-completion")
# The Python package's native half is built for one Python 3 version's ABI, which
# dpkg-shlibdeps cannot see either (an extension links no libpython).
if(ZEL_PYTHON_EXECUTABLE)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
      "python3 (>= ${ZEL_PYTHON_VERSION}), python3 (<< ${ZEL_PYTHON_NEXT_VERSION})")
endif()
# Stripped as dh_strip strips, by a script of ours rather than CPack's plain strip.
set(CPACK_STRIP_FILES OFF)
set(CPACK_ZEL_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/strip_like_debian.cmake)
include(CPack)

# /usr/share/doc/zel-vhd/copyright in Debian's machine-readable format: the licence is
# LICENSE's text, so that the two cannot differ.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE zel_license_lines)
list(FILTER zel_license_lines EXCLUDE REGEX "^(BSD 3-Clause License|All rights reserved\\.)$")
set(ZEL_LICENSE_TEXT)
set(ZEL_COPYRIGHT)
foreach(line IN LISTS zel_license_lines)
  if(line MATCHES "^Copyright \\(c\\) (.*)$")
    string(REPLACE ", " " " ZEL_COPYRIGHT "${CMAKE_MATCH_1}")
  elseif(line STREQUAL "")
    string(APPEND ZEL_LICENSE_TEXT " .\n")
  else()
    string(APPEND ZEL_LICENSE_TEXT " ${line}\n")
  endif()
endforeach()
string(REGEX REPLACE "^( \\.\n)+" "" ZEL_LICENSE_TEXT "${ZEL_LICENSE_TEXT}")
string(REGEX REPLACE "\n$" "" ZEL_LICENSE_TEXT "${ZEL_LICENSE_TEXT}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in
               ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The changelog, in Debian's format, whose latest entry must be this version. A version
# without a Debian revision is a native package, whose changelog is changelog.gz.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog zel_changelog_top LIMIT_COUNT 1)
if(NOT zel_changelog_top MATCHES "^zel-vhd \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog begins with '${zel_changelog_top}', "
                      "not with an entry for zel-vhd ${PROJECT_VERSION}")
endif()
set(zel_changelog ${PROJECT_BINARY_DIR}/debian/changelog)
add_custom_command(
  OUTPUT ${zel_changelog}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${zel_changelog}
  COMMAND ${ZEL_GZIP} -9nf ${zel_changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${zel_changelog}.gz)
install(FILES ${zel_changelog}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
