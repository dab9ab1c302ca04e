// Where a host finds the module when its user names none. Every host of the project (the
// tool, the NBD plugin and filter) looks in the same places, in the same order.
#ifndef ZEL_HOST_SESSION_MODULE_SEARCH_HPP
#define ZEL_HOST_SESSION_MODULE_SEARCH_HPP

#include <string>

namespace zel_host {

// The places to look, as one host sees them.
struct module_places {
  // The canonical directory of the host's own file (its executable, or the shared object
  // it is built into); empty when unknown.
  std::string host_directory;
  // The directory where the build puts the host's file, and the module of that build.
  std::string build_directory;
  std::string build_module;
  // The installed module's path relative to host_directory in an installation, which
  // holds whatever prefix the installation was moved to.
  std::string installed_relative;
  // The installed module under the install prefix chosen at configure time.
  std::string installed_module;
};

// The first of these files that exists: build_module when host_directory is the build
// directory (a host copied or installed elsewhere must not pick up a stale build tree's
// module), then installed_relative from host_directory, then installed_module. Throws
// zel_host::error when none exists, saying "no zel_vhd module found; " then
// `how_to_name_one`, then every path tried.
std::string find_default_module(const module_places& places, const std::string& how_to_name_one);

// The canonical directory that holds `file`, or empty when `file` does not resolve.
std::string canonical_directory_of(const std::string& file);

// The canonical directory of the shared object (or executable) loaded into this process
// that holds the code or data at `address`, or empty when it is unknown. A host built
// into a shared object (the NBD plugin and filter) passes one of its own functions.
std::string directory_of_loaded_object(const void* address);

// A host as the module search sees it.
struct host_location {
  // The canonical directory of the host's own file: canonical_directory_of(
  // "/proc/self/exe") for an executable, directory_of_loaded_object() for a host built
  // into a shared object; empty when unknown.
  std::string directory;
  // The directory where the build puts that file.
  std::string build_directory;
  // The directory where an install puts it, relative to the install prefix ("bin").
  std::string install_directory;
};

// The module that `host` loads when its user names none: find_default_module() over
// the places of `host`, with the module of this build and the module's install
// directory (lib/zel/plugins) known here, so that every host looks alike.
std::string default_module_path(const host_location& host, const std::string& how_to_name_one);

}  // namespace zel_host

#endif  // ZEL_HOST_SESSION_MODULE_SEARCH_HPP
