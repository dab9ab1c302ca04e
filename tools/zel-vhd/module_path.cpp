#include "module_path.hpp"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "text.hpp"
#include "tool_error.hpp"

namespace {

// The canonical form of `path`, or empty when it does not resolve.
std::string real_path(const std::string& path) {
  const std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr),
                                                          &::free);
  return resolved ? resolved.get() : std::string();
}

std::string directory_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::vector<std::string> default_module_candidates() {
  std::vector<std::string> candidates;
  const std::string tool_directory = directory_of(real_path("/proc/self/exe"));
  // A tool copied or installed elsewhere must not pick up a stale build tree's module.
  if (!tool_directory.empty() && tool_directory == real_path(ZEL_VHD_BUILD_TOOL_DIR)) {
    candidates.push_back(ZEL_VHD_BUILD_MODULE);
  }
  if (!tool_directory.empty()) {
    candidates.push_back(directory_of(tool_directory) + "/lib/zel/plugins/zel_vhd.so");
  }
  candidates.push_back(ZEL_VHD_INSTALLED_MODULE);
  return candidates;
}

}  // namespace

std::string default_module_path() {
  const std::vector<std::string> candidates = default_module_candidates();
  std::string tried;
  for (const std::string& candidate : candidates) {
    if (exists(candidate)) return candidate;
    tried += "\n  " + quoted(candidate);
  }
  throw tool_error(exit_code::bad_input,
                   "no zel_vhd module found; name one with --module PATH or ZEL_VHD_MODULE. "
                   "Tried:" +
                       tried);
}
