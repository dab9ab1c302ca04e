// Stops long copies cleanly on SIGINT, SIGTERM or SIGHUP, so that their partial
// output can be removed before the tool exits.
#ifndef ZEL_VHD_INTERRUPT_HPP
#define ZEL_VHD_INTERRUPT_HPP

// Installs the handlers (without SA_RESTART, so that a blocked write returns) for as
// long as the object lives; the previous handlers come back with its end.
class interrupt_guard {
 public:
  interrupt_guard();
  ~interrupt_guard();
  interrupt_guard(const interrupt_guard&) = delete;
  interrupt_guard& operator=(const interrupt_guard&) = delete;
};

// Throws tool_error (exit code 130) when a signal arrived under a guard.
void stop_if_interrupted();

#endif  // ZEL_VHD_INTERRUPT_HPP
