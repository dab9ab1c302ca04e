# `cpack -G DEB` in the build directory makes zel-vhd_<version>_<arch>.deb from the install
# rules: the tool in /usr/bin, the module in /usr/lib/zel/plugins, the nbdkit plugin in
# nbdkit's plugin directory and the nbdkit filter in its filter directory, the Python
# package zelvhd in /usr/lib/python3/dist-packages, the headers, the CMake package, the
# pkg-config file and the docs.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zel-vhd)  # Debian package names allow no underscore
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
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
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# dpkg-shlibdeps (from dpkg-dev) derives Depends from the libraries the files link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The plugin and the filter are loaded by nbdkit, which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS nbdkit)
# The Python package's native half is built for one Python 3 version's ABI, which
# dpkg-shlibdeps cannot see either (an extension links no libpython).
if(ZEL_PYTHON_EXECUTABLE)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
      "python3 (>= ${ZEL_PYTHON_VERSION}), python3 (<< ${ZEL_PYTHON_NEXT_VERSION})")
endif()
set(CPACK_STRIP_FILES ON)
include(CPack)
