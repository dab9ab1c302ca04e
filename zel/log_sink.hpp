// zel host interfaces: the host's log, borrowed by a module.
//
// A log sink is not a destroyable: a module never ends it. The host keeps a sink that
// it passed to a module's open() valid for as long as it uses the objects that call
// made. Calls come from one thread at a time.
#ifndef ZEL_LOG_SINK_HPP
#define ZEL_LOG_SINK_HPP

namespace zel {

class log_sink {
 public:
  // Writes out lines that the sink buffers; a sink that buffers nothing does nothing.
  // Called by the host only: modules never call it.
  virtual void flush() = 0;

  // Forgets the lines that the sink has kept so far; a sink that keeps nothing does
  // nothing. Called by the host only: modules never call it.
  virtual void clear() = 0;

  // Records one complete line of text, ending in a line feed. `text` is a
  // NUL-terminated text valid only for the duration of the call: a sink that keeps it
  // copies it.
  virtual void write(const char* text) = 0;

 protected:
  log_sink() = default;
  log_sink(const log_sink&) = default;
  log_sink& operator=(const log_sink&) = default;
  ~log_sink() = default;
};

}  // namespace zel

#endif  // ZEL_LOG_SINK_HPP
