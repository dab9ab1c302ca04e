/*
 * The constructor opens the module and looks up its four entry points, throwing on the first
 * failure. The destructor closes the handle, so no pointer taken from the object may be called
 * after that.
 */
#include "loaded_module.hpp"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace test {
namespace {

std::string loader_error() {
  const char* message = dlerror();
  return message != nullptr ? message : "unknown loader error";
}

template <class Function>
Function resolve(void* handle, const char* name) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr)
    throw std::runtime_error("zel_vhd: no " + std::string(name) + ": " + loader_error());
  return reinterpret_cast<Function>(symbol);
}

}  // namespace

loaded_module::loaded_module() : handle(dlopen(ZEL_VHD_MODULE_PATH, RTLD_NOW | RTLD_LOCAL)) {
  if (handle == nullptr) throw std::runtime_error(loader_error());
  // A constructor that throws never reaches its destructor, so the handle has to be closed here.
  try {
    load = resolve<zel::load_function>(handle, "load");
    id = resolve<zel::id_function>(handle, "id");
    open = resolve<zel::open_function>(handle, "open");
    unload = resolve<zel::unload_function>(handle, "unload");
  } catch (...) {
    dlclose(handle);
    throw;
  }
}

loaded_module::~loaded_module() { dlclose(handle); }

}  // namespace test
