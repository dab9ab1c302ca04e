/*
 * Combines the running executable's directory, taken from /proc/self/exe whatever the working
 * directory, with paths fixed at build time, and lets find_default_module() choose.
 */
#include "module_path.hpp"

#include "host/session/module_search.hpp"

std::string default_module_path() {
  zel_host::module_places places;
  places.host_directory = zel_host::canonical_directory_of("/proc/self/exe");
  places.build_directory = ZEL_VHD_BUILD_TOOL_DIR;
  places.build_module = ZEL_VHD_BUILD_MODULE;
  places.installed_relative = ZEL_VHD_MODULE_FROM_TOOL_DIR;
  places.installed_module = ZEL_VHD_INSTALLED_MODULE;
  return zel_host::find_default_module(places, "name one with --module PATH or ZEL_VHD_MODULE");
}
