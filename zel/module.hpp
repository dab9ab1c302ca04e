// zel host interfaces: the four functions that every zel module exports by name.
//
// A host loads a module (a dynamic library) at run time and resolves, without any
// decoration of the names:
//   load    bool ()                                        before the first open
//   id      const char* ()                                 at any time
//   open    enumerator<item>* (open_info*, log_sink*)      once per set of streams
//   unload  void ()                                        last
// Call them from one thread at a time. Destroy every object the module handed out
// before unloading the module from memory.
#ifndef ZEL_MODULE_HPP
#define ZEL_MODULE_HPP

#include "zel/enumerator.hpp"
#include "zel/item.hpp"
#include "zel/log_sink.hpp"
#include "zel/open_info.hpp"

// open() follows the stdcall convention on 32-bit Windows and the platform's usual
// one everywhere else.
#if defined(_WIN32) && !defined(_WIN64)
#define ZEL_STDCALL __stdcall
#else
#define ZEL_STDCALL
#endif

namespace zel {

// Names the module's message catalog. Always returns true.
using load_function = bool (*)();

// Returns the module's identifier, a constant text in static storage that the host
// never frees; the same pointer on every call.
using id_function = const char* (*)();

// Examines the streams of `info` and returns an enumerator of the items found, owned
// by the host; or null on failure, with the reason written as one line to `sink`.
// The module owns `info` from the moment of the call, whatever the result. `sink` is
// borrowed (may be null) and must stay valid while the returned objects are used.
using open_function = enumerator<item>*(ZEL_STDCALL*)(open_info* info, log_sink* sink);

// Closes what load() prepared. The host may call load() again afterwards.
using unload_function = void (*)();

}  // namespace zel

#endif  // ZEL_MODULE_HPP
