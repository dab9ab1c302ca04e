/*
 * Finds the module file for a host whose user named none. default_module_path() turns the host's
 * location and the build's constants into a module_places, candidates() orders the paths, and
 * find_default_module() takes the first that exists or throws with the whole list. The remaining
 * functions supply the host's canonical directory.
 */
#include "host/session/module_search.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "host/error.hpp"

namespace zel_host {

namespace {

// The canonical form of `path`, or empty when it does not resolve.
std::string canonical(const std::string& path) {
  // With an error_code, a path that does not resolve gives an empty string instead of an
  // exception.
  std::error_code failed;
  const std::filesystem::path resolved = std::filesystem::canonical(path, failed);
  return failed ? std::string() : resolved.string();
}

std::vector<std::string> candidates(const module_places& places) {
  std::vector<std::string> found;
  if (places.host_directory.empty()) {
    found.push_back(places.installed_module);
    return found;
  }
  // host_directory is not empty here, so a build directory that no longer resolves cannot match
  // it.
  if (places.host_directory == canonical(places.build_directory)) {
    found.push_back(places.build_module);
  }
  const std::filesystem::path beside =
      std::filesystem::path(places.host_directory) / places.installed_relative;
  found.push_back(beside.lexically_normal().string());
  found.push_back(places.installed_module);
  return found;
}

}  // namespace

std::string find_default_module(const module_places& places, const std::string& how_to_name_one) {
  std::string tried;
  for (const std::string& candidate : candidates(places)) {
    // Tests existence only: a file that exists but fails to load still ends the search.
    if (::access(candidate.c_str(), F_OK) == 0) return candidate;
    tried += "\n  '" + candidate + "'";
  }
  throw error("no zel_vhd module found; " + how_to_name_one + ". Tried:" + tried);
}

std::string default_module_path(const host_location& host, const std::string& how_to_name_one) {
  module_places places;
  places.host_directory = host.directory;
  places.build_directory = host.build_directory;
  places.build_module = ZEL_VHD_BUILD_MODULE;
  // Both directories lie under one prefix, wherever the installation was moved.
  const std::filesystem::path module = std::filesystem::path("/") / ZEL_VHD_MODULE_INSTALL_DIR;
  // Rooting both directories at "/" lets the step between them be worked out as text: from bin to
  // lib/zel/plugins it is "../lib/zel/plugins/zel_vhd.so".
  places.installed_relative =
      (module / "zel_vhd.so")
          .lexically_relative(std::filesystem::path("/") / host.install_directory);
  places.installed_module = ZEL_VHD_INSTALLED_MODULE;
  return find_default_module(places, how_to_name_one);
}

std::string canonical_directory_of(const std::string& file) {
  const std::string resolved = canonical(file);
  return resolved.empty() ? resolved : std::filesystem::path(resolved).parent_path().string();
}

std::string directory_of_loaded_object(const void* address) {
  Dl_info object{};
  // A relative dli_fname is resolved against the current directory, so call this before the
  // process changes it.
  if (::dladdr(address, &object) == 0 || object.dli_fname == nullptr) return {};
  return canonical_directory_of(object.dli_fname);
}

}  // namespace zel_host
