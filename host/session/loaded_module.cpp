#include "host/session/loaded_module.hpp"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "host/error.hpp"

namespace zel_host {

namespace {

std::string module_named(const std::string& path) { return "module '" + path + "'"; }

// dlopen searches the library path for a bare name; a host means the file itself.
std::string file_path(const std::string& path) {
  return path.find('/') == std::string::npos ? "./" + path : path;
}

// Whether `symbol` lies in the library itself. dlsym() also searches the libraries it
// depends on, so a library without its own open() would hand out the C library's, or
// a sanitizer runtime's, under that name.
bool defined_by(void* library, void* symbol) {
  link_map* own = nullptr;
  link_map* owner = nullptr;
  Dl_info where{};
  return ::dlinfo(library, RTLD_DI_LINKMAP, &own) == 0 &&
         ::dladdr1(symbol, &where, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) != 0 &&
         owner == own;
}

const char* last_dl_error() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown reason";
}

}  // namespace

loaded_module::loaded_module(const std::string& path) : file(path) {
  struct stat status {};
  if (::stat(file_path(path).c_str(), &status) != 0) {
    const int failure = errno;  // before any string is built
    throw error(module_named(path) + " cannot be opened: " + std::strerror(failure));
  }
  if (!S_ISREG(status.st_mode)) throw error(module_named(path) + " is not a file");

  library = ::dlopen(file_path(path).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    throw error(module_named(path) + " cannot be loaded: " + last_dl_error());
  }
  auto resolve = [&](const char* name) {
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr || !defined_by(library, symbol)) {
      ::dlclose(library);
      throw error(module_named(path) + " is not a zel module: it has no export '" + name + "'");
    }
    return symbol;
  };
  // POSIX guarantees that a data pointer from dlsym converts to a function pointer.
  load_export = reinterpret_cast<zel::load_function>(resolve("load"));
  id_export = reinterpret_cast<zel::id_function>(resolve("id"));
  open_export = reinterpret_cast<zel::open_function>(resolve("open"));
  unload_export = reinterpret_cast<zel::unload_function>(resolve("unload"));
  bool loaded = false;
  {
    const std::lock_guard<std::recursive_mutex> one_at_a_time(calls());
    loaded = load_export();
  }
  if (!loaded) {
    ::dlclose(library);
    throw error(module_named(path) + ": its load() failed");
  }
}

loaded_module::~loaded_module() {
  {
    const std::lock_guard<std::recursive_mutex> one_at_a_time(calls());
    unload_export();
  }
  ::dlclose(library);
}

std::recursive_mutex& loaded_module::calls() {
  // Never destroyed: a module held in static storage is unloaded by exit(), after the
  // static objects of this file may have gone.
  static auto* const lock = new std::recursive_mutex;
  return *lock;
}

const char* loaded_module::id() const {
  const std::lock_guard<std::recursive_mutex> one_at_a_time(calls());
  return id_export();
}

owned<zel::enumerator<zel::item>> loaded_module::open(owned<zel::open_info> info,
                                                      zel::log_sink* sink) const {
  return own(open_export(info.release(), sink));
}

}  // namespace zel_host
