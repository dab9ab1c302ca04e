// Which module file the tool loads when neither --module nor ZEL_VHD_MODULE names one.
#ifndef ZEL_VHD_MODULE_PATH_HPP
#define ZEL_VHD_MODULE_PATH_HPP

#include <string>

// The first of these that exists: the module of the build tree when this tool is the
// build tree's own, then lib/zel/plugins/zel_vhd.so beside the tool's bin/ directory
// (an installed tool, wherever the installation was moved), then the same under the
// install prefix chosen at configure time (see host/session/module_search.hpp). Throws
// zel_host::error listing every place tried when none exists.
std::string default_module_path();

#endif  // ZEL_VHD_MODULE_PATH_HPP
