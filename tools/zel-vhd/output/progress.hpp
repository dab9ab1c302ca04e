// The progress bar of long copies, on standard error.
#ifndef ZEL_VHD_PROGRESS_HPP
#define ZEL_VHD_PROGRESS_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>

// Draws "[#####-----]  42%  1.2 GiB of 2.0 GiB  310.4 MiB/s  0:04 left" on one line,
// redrawn at most ten times a second, when enabled; a disabled bar prints nothing.
class progress_bar {
 public:
  progress_bar(std::uint64_t total, bool enabled);

  // `done` bytes of the total are copied.
  void update(std::uint64_t done);
  // Draws the final state and ends the line; a bar left unfinished (after an error)
  // just ends its line so that the message starts on a fresh one.
  void finish();
  ~progress_bar();

  progress_bar(const progress_bar&) = delete;
  progress_bar& operator=(const progress_bar&) = delete;

 private:
  using clock = std::chrono::steady_clock;
  void draw(std::uint64_t done);

  const std::uint64_t total;
  const bool enabled;
  const clock::time_point started = clock::now();
  clock::time_point drawn{};
  std::size_t drawn_length = 0;
  bool line_open = false;
};

#endif  // ZEL_VHD_PROGRESS_HPP
