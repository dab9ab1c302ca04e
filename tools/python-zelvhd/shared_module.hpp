// The module as the binding holds it: loaded once per file, shared by every item opened
// with it, and released when the last of them goes.
#ifndef ZEL_PYTHON_SHARED_MODULE_HPP
#define ZEL_PYTHON_SHARED_MODULE_HPP

#include <memory>
#include <mutex>
#include <string>

#include "host/session/loaded_module.hpp"

namespace zel_python {

struct shared_module {
  explicit shared_module(const std::string& path) : module(path) {}

  zel_host::loaded_module module;
  // The module takes its calls (open(), the item's enumerations, the destruction of what
  // they made) from one thread at a time; reads of a disk stream need no lock. It is
  // recursive because a Python file object read during an open may itself open an item.
  // Taken without the GIL held: whoever holds it may wait for the GIL.
  std::recursive_mutex calls;
};

// The module at `path`, loaded now or shared with the items that already use it. A
// module file is loaded once per process whatever path names it, since two loads of one
// file would share its state and unload it under each other. Throws zel_host::error.
std::shared_ptr<shared_module> load_shared_module(const std::string& path);

}  // namespace zel_python

#endif  // ZEL_PYTHON_SHARED_MODULE_HPP
