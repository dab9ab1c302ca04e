// The buffers of a readahead_cache, kept within a bound: every buffer alive counts,
// whether it holds fetched bytes or waits, free, to be used again. Fetches reuse free
// buffers rather than ask for new memory each time: new memory is handed out by the
// system a page at a time as it is first written, which over a fast link cost more than
// the copies. Each buffer is a mapping of its own, given back to the system when it is
// let go: buffers of several MiB from the C library's heaps, made and freed by many
// threads, left nbdkit at four times the bound.
//
// Sizes are rounded up to a grain, so that buffers freed by fetches of one size fit
// later fetches of the same size.
//
// Threads: none of its own; the cache calls it with its lock held.
#ifndef ZEL_HOST_IO_REMOTE_BOUNDED_BUFFERS_HPP
#define ZEL_HOST_IO_REMOTE_BOUNDED_BUFFERS_HPP

#include <cstdint>
#include <memory>
#include <vector>

namespace zel_host {

// Unmaps the bytes of a buffer of `length` bytes.
struct buffer_unmap {
  std::uint64_t length = 0;
  void operator()(unsigned char* bytes) const;
};

class bounded_buffers {
 public:
  struct buffer {
    std::unique_ptr<unsigned char[], buffer_unmap> bytes;  // page-aligned; null for none
    std::uint64_t capacity = 0;
  };

  // Buffers of `bound` bytes at most in all, in multiples of `grain` (> 0) bytes.
  bounded_buffers(std::uint64_t bound, std::uint64_t grain);

  // Whether take(size, limit) would hand out a buffer.
  bool fits(std::uint64_t size, std::uint64_t limit) const;
  bool fits(std::uint64_t size) const { return fits(size, limit_bytes); }
  // A buffer of at least `size` bytes: a free one of about that size, or a new one when
  // `limit` (at most the bound) leaves room for it once free buffers are let go. Answers
  // no buffer when even then there is no room; throws std::bad_alloc when the system has
  // no memory.
  buffer take(std::uint64_t size, std::uint64_t limit);
  buffer take(std::uint64_t size) { return take(size, limit_bytes); }
  // Takes back a buffer handed out by take(), to be handed out again.
  void give_back(buffer returned);

  // Bytes of every buffer alive, handed out or free, now and at most so far.
  std::uint64_t held() const { return total; }
  std::uint64_t peak() const { return most; }
  std::uint64_t bound() const { return limit_bytes; }

 private:
  std::uint64_t rounded(std::uint64_t size) const;
  // The free buffer that take(size) would use again, or free_buffers.size().
  std::size_t reusable(std::uint64_t size) const;

  const std::uint64_t limit_bytes;
  const std::uint64_t grain;
  std::vector<buffer> free_buffers;
  std::uint64_t free_bytes = 0;
  std::uint64_t total = 0;
  std::uint64_t most = 0;
};

}  // namespace zel_host

#endif  // ZEL_HOST_IO_REMOTE_BOUNDED_BUFFERS_HPP
