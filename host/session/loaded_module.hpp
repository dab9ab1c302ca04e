// A zel module loaded into the process at run time.
#ifndef ZEL_HOST_SESSION_LOADED_MODULE_HPP
#define ZEL_HOST_SESSION_LOADED_MODULE_HPP

#include <mutex>
#include <string>

#include "host/owned.hpp"
#include "zel/module.hpp"

namespace zel_host {

class opened_set;

// Loads the module file with dlopen(RTLD_NOW | RTLD_LOCAL), resolves its four exports
// by their plain names and calls its load(); the destructor calls unload() and then
// dlclose(). Each export must be defined by the file itself: a name that only a library
// it depends on defines (the C library's open, say) does not count. Loading runs the
// file's initialisers, so load only modules you trust.
//
// Every object that open() hands out (and each object those hand out) must be
// destroyed before the loaded_module is: declare the loaded_module first, so that it
// goes last.
//
// Threads: the module keeps state of its own for the whole process (the log sink of the
// call in progress, among others), so it takes its calls from one thread at a time,
// whichever loaded_module of whichever file they come through. One lock, held here for
// the whole process, makes them so: load(), id() and unload() take it here, and
// open(), with the calls on the objects it hands out, is made only by opened_set
// (host/session/opened_set.hpp), under the same lock. Any member may be called from
// any thread.
class loaded_module {
 public:
  // Throws zel_host::error naming `path` and what failed: the file is missing or
  // unreadable, it is not a loadable library, one of the exports is missing, or
  // load() answered false. A path without a slash names a file in the current
  // directory, never one found on the library search path.
  explicit loaded_module(const std::string& path);
  ~loaded_module();

  loaded_module(const loaded_module&) = delete;
  loaded_module& operator=(const loaded_module&) = delete;

  const std::string& path() const { return file; }

  // The module's identifier, owned by the module.
  const char* id() const;

 private:
  friend class opened_set;

  // The lock of every call into a module. Recursive: a host stream read during open()
  // may itself open a set (a Python file object that opens an image).
  static std::recursive_mutex& calls();

  // Hands `info` to the module's open(), which takes ownership of it whatever the
  // result. Answers the module's item enumerator, or an empty owner when the module
  // refused the set; the reason then went to `sink` as one line. `sink` is borrowed
  // and must stay valid while any object coming from the result is used. The caller
  // holds calls().
  owned<zel::enumerator<zel::item>> open(owned<zel::open_info> info, zel::log_sink* sink) const;

  std::string file;
  void* library = nullptr;
  zel::load_function load_export = nullptr;
  zel::id_function id_export = nullptr;
  zel::open_function open_export = nullptr;
  zel::unload_function unload_export = nullptr;
};

}  // namespace zel_host

#endif  // ZEL_HOST_SESSION_LOADED_MODULE_HPP
