#include "host/session/log_sinks.hpp"

#include <cstdio>
#include <new>

namespace zel_host {

void stderr_log_sink::flush() { std::fflush(stderr); }

void stderr_log_sink::clear() {}

void stderr_log_sink::write(const char* text) { std::fputs(text, stderr); }

void collecting_log_sink::flush() {}

void collecting_log_sink::clear() { kept.clear(); }

void collecting_log_sink::write(const char* text) {
  // The module calls this through its interface: nothing may be thrown back.
  try {
    kept.emplace_back(text);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace zel_host
