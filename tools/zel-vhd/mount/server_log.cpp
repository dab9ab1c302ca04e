#include "mount/server_log.hpp"

#define FUSE_USE_VERSION 312
#include <fuse3/fuse_log.h>
#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "command_line/text.hpp"

namespace {

std::atomic<bool> system_log{false};

// libfuse's levels are syslog's, value for value.
void fuse_message(fuse_log_level level, const char* format, va_list arguments) {
  if (system_log) {
    ::vsyslog(static_cast<int>(level), format, arguments);
  } else {
    std::vfprintf(stderr, format, arguments);
  }
}

}  // namespace

void route_fuse_messages() { fuse_set_log_func(fuse_message); }

void log_to_system_log() {
  ::openlog("zel-vhd", LOG_PID | LOG_NDELAY, LOG_DAEMON);
  system_log = true;
}

bool logging_to_system_log() { return system_log; }

void server_message(const std::string& text) {
  // The names in it come from the command line and the images: no control characters.
  const std::string line = printable(text);
  if (system_log) {
    ::syslog(LOG_ERR, "%s", line.c_str());
  } else {
    std::fprintf(stderr, "zel-vhd: %s\n", line.c_str());
  }
}
