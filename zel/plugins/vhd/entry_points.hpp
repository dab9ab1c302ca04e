// The module's four entry points. In the shared module they have C linkage and are
// its only exported symbols; in the static library that the unit tests link they are
// plain C++ functions, so that the test programs keep the C library's open().
#ifndef ZEL_PLUGINS_VHD_ENTRY_POINTS_HPP
#define ZEL_PLUGINS_VHD_ENTRY_POINTS_HPP

#include "zel/module.hpp"

#if !defined(ZEL_VHD_SHARED_MODULE)
#define ZEL_VHD_ENTRY
#elif defined(_WIN32)
#define ZEL_VHD_ENTRY extern "C" __declspec(dllexport)
#else
#define ZEL_VHD_ENTRY extern "C" __attribute__((visibility("default")))
#endif

ZEL_VHD_ENTRY bool load();
ZEL_VHD_ENTRY const char* id();
ZEL_VHD_ENTRY zel::enumerator<zel::item>* ZEL_STDCALL open(zel::open_info* info,
                                                           zel::log_sink* sink);
ZEL_VHD_ENTRY void unload();

#endif  // ZEL_PLUGINS_VHD_ENTRY_POINTS_HPP
