// The read-ahead windows of one thread: copies of a few recently read stretches of
// files, so that the many small reads of a virtual disk (a 4-byte table entry and a
// 512-byte sector, alternating between the table and the data) cost a memcpy each
// instead of a system call each.
//
// Each thread has a set of its own (the file stream keeps one per thread), so that
// parallel readers share nothing and take no lock. A window belongs to one stream,
// named by an id that no other stream of the process ever has; windows of a stream
// that is gone stay until they are reused, and can never be mistaken for another
// stream's.
//
// Beside the windows, the set holds a bounce buffer of one window and one page for
// large reads whose destination the kernel copies to slowly (see file_stream.cpp).
// Every buffer starts at a page boundary, as the page cache's pages do.
#ifndef ZEL_HOST_IO_READ_WINDOWS_HPP
#define ZEL_HOST_IO_READ_WINDOWS_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/io/io_tuning.hpp"

namespace zel_host {

class read_windows {
 public:
  // Bytes per window, and windows per thread (io_tuning.hpp says why). At least three,
  // as least_recent() keeps two.
  static constexpr std::size_t window_size = io_tuning::window_size;
  static constexpr int count = io_tuning::windows_per_thread;
  static_assert(count >= 3, "least_recent() keeps two windows out of its choice");

  struct window {
    std::uint64_t owner = 0;  // the stream's id; 0 for an unused window
    std::uint64_t start = 0;  // file bytes [start, end) are at `bytes`
    std::uint64_t end = 0;
    std::uint64_t used = 0;  // when it last served a read
    unsigned char* bytes = nullptr;
  };

  read_windows();
  ~read_windows();

  // A stream id for `owner` that no other stream of the process has had: every reader
  // that keeps windows (the file stream, the NBD filter's cache, a Python file object)
  // takes its ids here, so that no two can ever be mistaken for each other.
  static std::uint64_t new_owner();
  read_windows(const read_windows&) = delete;
  read_windows& operator=(const read_windows&) = delete;

  // The set in `slot`, a thread_local of the caller's, made at its first use; null when
  // no memory can be had for it, and the caller then reads without windows. Each kind of
  // reader keeps a slot of its own: the file stream keeps pointers into its set (see
  // file_stream.cpp) that another reader's fills must not invalidate.
  static read_windows* of_thread(std::unique_ptr<read_windows>& slot) noexcept;

  // window_size + 4096 bytes.
  unsigned char* bounce() const { return bounce_bytes; }

  // The window of stream `owner` that holds bytes [start, end), filled first when none
  // does. The fill goes into the least recently used window whose bytes are neither
  // `keep` nor `also_keep`: fill(from, to, bytes) reads bytes [from, to) of the stream
  // into `bytes`, where `from` is `start` rounded down to its page and `to` is
  // from + window_size or `limit` (the stream's end), whichever is less, and answers how
  // many it read from `from` on; it may stop once it has `end`. Answers null when those
  // bytes do not reach `end`: the window then stays unused, and the caller reads (or
  // reports) the range another way.
  template <typename Fill>
  const window* find_or_fill(std::uint64_t owner, std::uint64_t start, std::uint64_t end,
                             std::uint64_t limit, Fill fill, const unsigned char* keep = nullptr,
                             const unsigned char* also_keep = nullptr) {
    if (const window* found = find(owner, start, end)) return found;
    window& fresh = least_recent(keep, also_keep);
    const std::uint64_t from = start - start % io_tuning::page_size;
    const std::uint64_t to = std::min(from + window_size, limit);
    const std::uint64_t got = fill(from, to, fresh.bytes);
    if (got < end - from) return nullptr;
    fresh.start = from;
    fresh.end = from + got;
    fresh.owner = owner;
    return &fresh;
  }

 private:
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

  // The window to fill next: of those whose bytes are neither `keep` nor `also_keep`,
  // the one that served a read least recently. Its owner is 0 until it is filled.
  window& least_recent(const unsigned char* keep, const unsigned char* also_keep) {
    window* oldest = nullptr;
    for (window& candidate : windows) {
      if (candidate.bytes == keep || candidate.bytes == also_keep) continue;
      if (oldest == nullptr || candidate.used < oldest->used) oldest = &candidate;
    }
    oldest->owner = 0;
    oldest->used = ++clock;
    return *oldest;
  }

  unsigned char* storage;  // the windows' bytes, then the bounce buffer; page-aligned
  unsigned char* bounce_bytes;
  window windows[count];
  std::uint64_t clock = 0;
};

}  // namespace zel_host

#endif  // ZEL_HOST_IO_READ_WINDOWS_HPP
