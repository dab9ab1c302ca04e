// Log sinks that a host lends to a module's open().
#ifndef ZEL_HOST_SESSION_LOG_SINKS_HPP
#define ZEL_HOST_SESSION_LOG_SINKS_HPP

#include <string>
#include <vector>

#include "zel/log_sink.hpp"

namespace zel_host {

// Writes each line to standard error as it comes. flush() flushes standard error;
// clear() has nothing to forget.
class stderr_log_sink final : public zel::log_sink {
 public:
  void flush() override;
  void clear() override;
  void write(const char* text) override;
};

// Keeps copies of the lines, in the order written, for the host to show or test.
// flush() does nothing (the lines stay until the host reads them); clear() forgets
// them. A line that cannot be stored for want of memory is dropped.
class collecting_log_sink final : public zel::log_sink {
 public:
  void flush() override;
  void clear() override;
  void write(const char* text) override;

  const std::vector<std::string>& lines() const { return kept; }

 private:
  std::vector<std::string> kept;
};

}  // namespace zel_host

#endif  // ZEL_HOST_SESSION_LOG_SINKS_HPP
