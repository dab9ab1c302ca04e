// Which module file the tool loads when neither --module nor ZEL_VHD_MODULE names one.
#ifndef ZEL_VHD_MODULE_PATH_HPP
#define ZEL_VHD_MODULE_PATH_HPP

#include <string>

// The module of the build tree when this tool is the build tree's own, then the one
// installed beside the tool's bin/ directory, then the one under the configured prefix:
// zel_host::default_module_path() (host/session/module_search.hpp), as every host finds
// it. Throws zel_host::error listing every place tried when none exists.
std::string default_module_path();

#endif  // ZEL_VHD_MODULE_PATH_HPP
