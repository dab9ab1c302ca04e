// The module's only log output: one line per failure caught at the boundary, written
// to the host's log sink that is current while the failing operation runs.
#ifndef ZEL_PLUGINS_VHD_LOG_SINK_SCOPE_HPP
#define ZEL_PLUGINS_VHD_LOG_SINK_SCOPE_HPP

#include <cstdint>

#include "zel/log_sink.hpp"

// The host's sink in effect, or null. Borrowed, never destroyed. Changed only by
// log_sink_scope, without a guard: the host calls the module from one thread at a time.
extern zel::log_sink* current_log_sink;

// Makes `sink` (null allowed) the current sink until the scope ends, on every way out
// of the enclosing block, and then restores the sink that was current before.
class log_sink_scope {
 public:
  explicit log_sink_scope(zel::log_sink* sink);
  ~log_sink_scope();
  log_sink_scope(const log_sink_scope&) = delete;
  log_sink_scope& operator=(const log_sink_scope&) = delete;

 private:
  zel::log_sink* const previous;
};

// Writes "Exception in FILE(LINE): MESSAGE\n" to the current sink in one write(), or
// nothing when no sink is current. If the line cannot be built or written (memory
// runs out, or the sink's write raises a standard exception) it is lost: a failure
// being reported must never escape the boundary because of its report. Exceptions of
// other kinds raised by the sink pass through, as everywhere in the module.
void log_exception(const char* file, std::uint32_t line, const char* message);

#endif  // ZEL_PLUGINS_VHD_LOG_SINK_SCOPE_HPP
