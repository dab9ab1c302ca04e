#include "shared_module.hpp"

#include <filesystem>
#include <map>
#include <system_error>

namespace zel_python {

namespace {

// Held while a module is loaded or unloaded, so that a file's next load() never
// overlaps its last unload().
std::mutex loads;
std::map<std::string, std::weak_ptr<shared_module>> loaded;

void unload(shared_module* module) {
  const std::lock_guard<std::mutex> lock(loads);
  delete module;
}

}  // namespace

std::shared_ptr<shared_module> load_shared_module(const std::string& path) {
  std::error_code failed;
  const std::filesystem::path canonical = std::filesystem::canonical(path, failed);
  // A path that does not resolve is loaded as given, which reports why it cannot be.
  const std::string key = failed ? path : canonical.string();
  const std::lock_guard<std::mutex> lock(loads);
  if (std::shared_ptr<shared_module> module = loaded[key].lock()) return module;
  std::shared_ptr<shared_module> module(new shared_module(path), unload);
  loaded[key] = module;
  return module;
}

}  // namespace zel_python
