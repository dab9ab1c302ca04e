/*
 * Records a stopping signal in a flag while an interrupt_guard lives, and turns it into an
 * exception only where stop_if_interrupted() is called.
 */
#include "interrupt.hpp"

#include <signal.h>

#include <csignal>

#include "tool_error.hpp"

namespace {

// Never reset, so once a signal is seen each later check throws, even under a new guard.
volatile std::sig_atomic_t signal_seen = 0;

constexpr int stopping_signals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous[sizeof stopping_signals / sizeof *stopping_signals];

extern "C" void note_signal(int number) { signal_seen = number; }

}  // namespace

interrupt_guard::interrupt_guard() {
  struct sigaction action {};
  action.sa_handler = note_signal;
  // No flag is set, SA_RESTART included, so a system call that blocks can return with EINTR.
  sigemptyset(&action.sa_mask);
  for (std::size_t index = 0; index < sizeof stopping_signals / sizeof *stopping_signals; ++index) {
    ::sigaction(stopping_signals[index], &action, &previous[index]);
  }
}

interrupt_guard::~interrupt_guard() {
  for (std::size_t index = 0; index < sizeof stopping_signals / sizeof *stopping_signals; ++index) {
    ::sigaction(stopping_signals[index], &previous[index], nullptr);
  }
}

void stop_if_interrupted() {
  if (signal_seen != 0) throw tool_error(exit_code::interrupted, "interrupted");
}
