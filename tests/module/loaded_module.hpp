// The built zel_vhd.so, loaded as a host loads it: dlopen with RTLD_NOW | RTLD_LOCAL
// and the four entry points resolved by name. Closed again when the object goes, so
// that each test begins with a freshly loaded module.
#ifndef ZEL_TESTS_MODULE_LOADED_MODULE_HPP
#define ZEL_TESTS_MODULE_LOADED_MODULE_HPP

#include "zel/module.hpp"

namespace test {

class loaded_module {
 public:
  // Raises std::runtime_error with the loader's message when the module or one of its
  // entry points cannot be found.
  loaded_module();
  ~loaded_module();
  loaded_module(const loaded_module&) = delete;
  loaded_module& operator=(const loaded_module&) = delete;

  zel::load_function load = nullptr;
  zel::id_function id = nullptr;
  zel::open_function open = nullptr;
  zel::unload_function unload = nullptr;

 private:
  void* handle = nullptr;
};

}  // namespace test

#endif  // ZEL_TESTS_MODULE_LOADED_MODULE_HPP
