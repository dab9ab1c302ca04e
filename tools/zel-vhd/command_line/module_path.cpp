/*
 * Finds the default module from the running program's own directory, which Linux gives through
 * /proc/self/exe, and two directories fixed at build time.
 */
#include "command_line/module_path.hpp"

#include "host/session/module_search.hpp"

std::string default_module_path() {
  return zel_host::default_module_path({zel_host::canonical_directory_of("/proc/self/exe"),
                                        ZEL_VHD_BUILD_TOOL_DIR, ZEL_VHD_TOOL_INSTALL_DIR},
                                       "name one with --module PATH or ZEL_VHD_MODULE");
}
