#include "shared_module.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

namespace zel_python {

namespace {

// Held while a module is loaded or unloaded, so that a file's next load() never
// overlaps its last unload().
std::mutex loads;
std::map<std::string, std::weak_ptr<const zel_host::loaded_module>> loaded;

void unload(const zel_host::loaded_module* module) {
  const std::lock_guard<std::mutex> lock(loads);
  delete module;
}

}  // namespace

std::shared_ptr<const zel_host::loaded_module> load_shared_module(const std::string& path) {
  std::error_code failed;
  const std::filesystem::path canonical = std::filesystem::canonical(path, failed);
  // A path that does not resolve is loaded as given, which reports why it cannot be.
  const std::string key = failed ? path : canonical.string();
  const std::lock_guard<std::mutex> lock(loads);
  if (std::shared_ptr<const zel_host::loaded_module> module = loaded[key].lock()) return module;
  std::shared_ptr<const zel_host::loaded_module> module(new zel_host::loaded_module(path), unload);
  loaded[key] = module;
  return module;
}

}  // namespace zel_python
