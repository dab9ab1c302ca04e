// The module as the binding holds it: loaded once per file, shared by every item opened
// with it, and released when the last of them goes.
#ifndef ZEL_PYTHON_SHARED_MODULE_HPP
#define ZEL_PYTHON_SHARED_MODULE_HPP

#include <memory>
#include <string>

#include "host/session/loaded_module.hpp"

namespace zel_python {

// The module at `path`, loaded now or shared with the items that already use it. A
// module file is loaded once per process whatever path names it, since two loads of one
// file would share its state and unload it under each other. Throws zel_host::error.
std::shared_ptr<const zel_host::loaded_module> load_shared_module(const std::string& path);

}  // namespace zel_python

#endif  // ZEL_PYTHON_SHARED_MODULE_HPP
