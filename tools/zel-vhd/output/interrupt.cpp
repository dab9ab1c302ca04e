/*
 * Turns a stopping signal into an exception: the handler only stores the signal's number, and the
 * copying threads poll it through stop_if_interrupted(), which throws from ordinary code, where
 * destructors can run.
 */
#include "output/interrupt.hpp"

#include <signal.h>

#include <atomic>

#include "command_line/tool_error.hpp"

namespace {

// Written by the handler, on whichever thread the signal reaches, and read by every
// thread that copies: a lock-free atomic serves both.
std::atomic<int> signal_seen{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler may not take a lock");

constexpr int stopping_signals[] = {SIGINT, SIGTERM, SIGHUP};
// One set for the whole process, so guards may not overlap: a second would save note_signal here
// over the handlers to bring back.
struct sigaction previous[sizeof stopping_signals / sizeof *stopping_signals];

extern "C" void note_signal(int number) { signal_seen.store(number, std::memory_order_relaxed); }

}  // namespace

interrupt_guard::interrupt_guard() {
  // With no flags set, a blocked write fails with EINTR, which lets write_all() poll the number
  // before it tries again.
  struct sigaction action {};
  action.sa_handler = note_signal;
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

// The number is not set back to 0, so after one signal every later call throws, on whichever
// thread.
void stop_if_interrupted() {
  if (signal_seen.load(std::memory_order_relaxed) != 0)
    throw tool_error(exit_code::interrupted, "interrupted");
}
