// Helpers for a C++ host that nbdkit calls through its C interface, as a plugin or as a
// filter. Include <nbdkit-plugin.h> or <nbdkit-filter.h> first: nbdkit declares its
// functions (nbdkit_error, nbdkit_debug, nbdkit_realpath) in either.
#ifndef ZEL_NBDKIT_COMMON_NBDKIT_CALLS_HPP
#define ZEL_NBDKIT_COMMON_NBDKIT_CALLS_HPP

#if !defined(NBDKIT_PLUGIN_H) && !defined(NBDKIT_FILTER_H)
#error "include <nbdkit-plugin.h> or <nbdkit-filter.h> before nbdkit_calls.hpp"
#endif

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "host/text/printable.hpp"

namespace zel_nbdkit {

// nbdkit_error() and nbdkit_debug() for every message of ours: messages name things from
// outside (file names, the client's export name), so the whole message is made printable
// (host/text/printable.hpp) and no name writes a line of its own into nbdkit's log or an
// escape sequence to its terminal.
using nbdkit_logger = void (*)(const char* format, ...);

inline void log_printable(nbdkit_logger log, const char* format, va_list arguments) noexcept {
  try {
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    log("%s", zel_host::printable(text).c_str());
  } catch (const std::bad_alloc&) {
    log("out of memory for a message");
  }
}

[[gnu::format(printf, 1, 2)]] inline void log_error(const char* format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  log_printable(nbdkit_error, format, arguments);
  va_end(arguments);
}

[[gnu::format(printf, 1, 2)]] inline void log_debug(const char* format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  log_printable(nbdkit_debug, format, arguments);
  va_end(arguments);
}

// Calls `body`, turning any exception into nbdkit's error message and `failed`: no
// exception may cross into nbdkit's C.
template <class Result, class Body>
Result reporting_errors(Result failed, Body body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    log_error("out of memory");
  } catch (const std::exception& error) {
    log_error("%s", error.what());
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
