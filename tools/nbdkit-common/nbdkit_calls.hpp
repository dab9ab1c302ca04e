// Helpers for a C++ host that nbdkit calls through its C interface, as a plugin or as a
// filter. Include <nbdkit-plugin.h> or <nbdkit-filter.h> first: nbdkit declares its
// functions (nbdkit_error, nbdkit_realpath) in either.
#ifndef ZEL_NBDKIT_COMMON_NBDKIT_CALLS_HPP
#define ZEL_NBDKIT_COMMON_NBDKIT_CALLS_HPP

#if !defined(NBDKIT_PLUGIN_H) && !defined(NBDKIT_FILTER_H)
#error "include <nbdkit-plugin.h> or <nbdkit-filter.h> before nbdkit_calls.hpp"
#endif

#include <cstdlib>
#include <exception>
#include <new>
#include <string>

namespace zel_nbdkit {

// Calls `body`, turning any exception into nbdkit's error message and `failed`: no
// exception may cross into nbdkit's C.
template <class Result, class Body>
Result reporting_errors(Result failed, Body body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    nbdkit_error("out of memory");
  } catch (const std::exception& error) {
    nbdkit_error("%s", error.what());
  }
  return failed;
}

// The absolute path of `value` (nbdkit changes directory to / once it serves), or empty
// after nbdkit's error message.
inline std::string absolute_path(const char* value) {
  char* resolved = nbdkit_realpath(value);
  if (resolved == nullptr) return {};
  std::string path(resolved);
  std::free(resolved);
  return path;
}

}  // namespace zel_nbdkit

#endif  // ZEL_NBDKIT_COMMON_NBDKIT_CALLS_HPP
