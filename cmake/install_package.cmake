# What `cmake --install` gives host developers besides the module, the tool and the nbdkit
# plugin (installed beside their targets): the host interface headers, the docs, a CMake
# package and a pkg-config file. Every path is relative to the install prefix, so an installation can be
# moved as a whole.
include(CMakePackageConfigHelpers)

# Only the host interfaces: the module's own headers under zel/plugins/ stay private.
file(GLOB zel_interface_headers ${PROJECT_SOURCE_DIR}/zel/*.hpp)
install(FILES ${zel_interface_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zel)
file(GLOB zel_docs ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${zel_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# find_package(zel_vhd CONFIG) gives zel_vhd::headers and zel_vhd::module.
set_target_properties(zel_headers PROPERTIES EXPORT_NAME headers)
install(TARGETS zel_headers EXPORT zel_vhd_targets)
set(zel_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zel_vhd)
install(EXPORT zel_vhd_targets NAMESPACE zel_vhd:: FILE zel_vhd-targets.cmake
        DESTINATION ${zel_package_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zel_vhd-config.cmake.in
  ${PROJECT_BINARY_DIR}/zel_vhd-config.cmake INSTALL_DESTINATION ${zel_package_dir})
# The interfaces' virtual tables are the contract: only the same major version is compatible.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zel_vhd-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zel_vhd-config.cmake
              ${PROJECT_BINARY_DIR}/zel_vhd-config-version.cmake
        DESTINATION ${zel_package_dir})

# pkg-config finds the prefix from where the .pc file lies (${pcfiledir}).
set(zel_pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH ZEL_PC_PREFIX_FROM_PCFILEDIR /${zel_pkgconfig_dir} /)
string(REGEX REPLACE "/$" "" ZEL_PC_PREFIX_FROM_PCFILEDIR ${ZEL_PC_PREFIX_FROM_PCFILEDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/zel_vhd.pc.in ${PROJECT_BINARY_DIR}/zel_vhd.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zel_vhd.pc DESTINATION ${zel_pkgconfig_dir})

if(NOT WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/debian_package.cmake)
endif()
