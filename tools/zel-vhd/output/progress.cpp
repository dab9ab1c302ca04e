/*
 * Redraws one line of standard error in place: update() drops calls that come too soon after the
 * last drawing, draw() writes the new line over the old one after a carriage return, and finish()
 * or the destructor ends it. line_open records whether an unfinished line is showing.
 */
#include "output/progress.hpp"

#include <cstdio>
#include <string>

#include "command_line/text.hpp"

progress_bar::progress_bar(std::uint64_t total, bool enabled) : total(total), enabled(enabled) {}

void progress_bar::update(std::uint64_t done) {
  if (!enabled) return;
  const clock::time_point now = clock::now();
  // The first call draws at once, as no line is open yet.
  if (line_open && now - drawn < std::chrono::milliseconds(100)) return;
  drawn = now;
  draw(done);
}

void progress_bar::finish() {
  if (!enabled) return;
  draw(total);
  std::fputc('\n', stderr);
  line_open = false;
}

progress_bar::~progress_bar() {
  if (line_open) std::fputc('\n', stderr);
}

void progress_bar::draw(std::uint64_t done) {
  constexpr int width = 30;
  // `done` must not exceed `total`: `width - filled` would turn negative, and the unsigned `total
  // - done` would wrap.
  const double fraction = total == 0 ? 1.0 : static_cast<double>(done) / total;
  const int filled = static_cast<int>(fraction * width);
  const double seconds = std::chrono::duration<double>(clock::now() - started).count();
  const double rate = seconds > 0 ? done / seconds : 0;

  std::string line = "\r[" + std::string(filled, '#') + std::string(width - filled, '-') + "]";
  char percent[16];
  std::snprintf(percent, sizeof percent, " %3d%%  ", static_cast<int>(fraction * 100));
  line += percent + human_size(done) + " of " + human_size(total);
  if (rate > 0) {
    line += "  " + human_size(static_cast<std::uint64_t>(rate)) + "/s  " +
            clock_time(static_cast<std::uint64_t>((total - done) / rate)) + " left";
  }
  // Blanks out the tail of a longer line drawn before.
  const std::size_t length = line.size();
  if (length < drawn_length) line.append(drawn_length - length, ' ');
  // Kept without the blanks: they have already cleared the old tail.
  drawn_length = length;
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  line_open = true;
}
