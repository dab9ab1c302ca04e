// The read-ahead windows of one thread: copies of a few recently read stretches of
// files, so that the many small reads of a virtual disk (a 4-byte table entry and a
// 512-byte sector, alternating between the table and the data) cost a memcpy each
// instead of a system call each.
//
// Each thread has a set of its own (the file stream keeps one per thread), so that
// parallel readers share nothing and take no lock. A window belongs to one stream, named by an id
// that no other stream of the process ever has; windows of a stream that is gone stay until they
// are reused, and can never be mistaken for another stream's.
#ifndef ZEL_HOST_READ_WINDOWS_HPP
#define ZEL_HOST_READ_WINDOWS_HPP

#include <cstddef>
#include <cstdint>

#include "host/page_aligned_bytes.hpp"

namespace zel_host {

class read_windows {
 public:
  // Bytes per window, and windows per thread: one for a dynamic image's table and one
  // for its data, twice over, for a thread that reads two images in turn.
  static constexpr std::size_t window_size = 64 * 1024;
  static constexpr int count = 4;

  struct window {
    std::uint64_t owner = 0;  // the stream's id; 0 for an unused window
    std::uint64_t start = 0;  // file bytes [start, end) are at `bytes`
    std::uint64_t end = 0;
    std::uint64_t used = 0;  // when it last served a read
    unsigned char* bytes = nullptr;
  };

  read_windows();

  // The window of stream `owner` that holds bytes [start, end), or null.
  const window* find(std::uint64_t owner, std::uint64_t start, std::uint64_t end) {
    for (window& candidate : windows) {
      if (candidate.owner == owner && candidate.start <= start && end <= candidate.end) {
        candidate.used = ++clock;
        return &candidate;
      }
    }
    return nullptr;
  }

  // The window to fill next: the one that served a read least recently. Its owner is
  // 0 until the caller has filled it and set owner, start and end.
  window& least_recent() {
    window* oldest = &windows[0];
    for (window& candidate : windows) {
      if (candidate.used < oldest->used) oldest = &candidate;
    }
    oldest->owner = 0;
    oldest->used = ++clock;
    return *oldest;
  }

 private:
  page_aligned_bytes storage;
  window windows[count];
  std::uint64_t clock = 0;
};

}  // namespace zel_host

#endif  // ZEL_HOST_READ_WINDOWS_HPP
