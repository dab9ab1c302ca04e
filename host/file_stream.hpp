// A host stream over one regular file, served from a read-only memory map.
#ifndef ZEL_HOST_FILE_STREAM_HPP
#define ZEL_HOST_FILE_STREAM_HPP

#include <atomic>
#include <cstdint>
#include <string>

#include "host/owned.hpp"
#include "zel/rwb.hpp"

namespace zel_host {

// The file is opened read-only (O_RDONLY | O_CLOEXEC, never written) and mapped whole.
// A read is a bounds check and one memcpy, which matters because a dynamic image's
// virtual disk reads its host stream twice per 512-byte sector. A read of 256 KiB or
// more first asks the file system where the file's holes are (lseek SEEK_DATA and
// SEEK_HOLE on the descriptor, which stays open for that) and fills them with zeros
// instead of copying them: a hole then costs neither page faults nor page cache. Fixed
// images written by tools that leave zeros unwritten are full of them.
//
// Pages that reads bring into the map are dropped from it again (MADV_DONTNEED) each
// time the reading thread has read another 4 MiB from file streams. The bytes stay in
// the page cache for the next read to map again, but the process's resident memory
// follows the last few MiB that each thread read instead of growing with the file.
//
// Contract, in the unit last set (1 byte until set_unit() is called):
// - read() delivers the whole range and answers true, or answers false and leaves the
//   buffer untouched when the range reaches past the end of the file or does not fit
//   in 64 bits. A unit of 0 makes every range empty.
// - size() is the file's size in bytes when it was opened; origin() is the path as
//   given; native_unit() is 512; request_a() and request_b() serve nothing.
//
// Threads: read(), size() and origin() may be called from several threads at once, so
// distinct virtual disk streams over one image may be read in parallel, provided their
// callers agree on the unit (the unit is one value shared by all callers). A thread
// that drops pages while another copies from them costs that other a page fault,
// which maps the same bytes again: the map is private and never written, so every
// page it holds is the file's own. The hole searches of parallel reads move the
// descriptor's offset, which no read uses.
//
// The file must not shrink while the stream lives: a read of a page that is gone from
// the file ends the process with SIGBUS, as with any memory map.
class file_stream final : public zel::rwb {
 public:
  // Opens and maps `path`. Throws zel_host::error naming the path when the file cannot
  // be opened or mapped, or is not a regular file: a directory, a device such as
  // /dev/zero, a FIFO or a socket is refused before any read, so none can hang the
  // caller. An empty file is accepted (size 0).
  static owned<file_stream> open(const std::string& path);

  void destroy() override;
  const char* origin() override;
  std::uint32_t unit() override;
  void set_unit(std::uint32_t unit) override;
  bool read(std::uint64_t position, void* buffer, std::uint32_t count) override;
  std::uint64_t size() override;
  std::uint32_t native_unit() override;
  bool request_a(std::uint32_t word0, std::uint32_t word1, std::uint32_t word2) override;
  bool request_b(std::uint32_t word0, std::uint32_t word1, std::uint32_t word2) override;

 private:
  file_stream(std::string path, const unsigned char* bytes, std::uint64_t size, int fd);
  ~file_stream();
  // Copies bytes [start, end) to `out`, holes as zeros; answers the bytes copied from
  // the map.
  std::uint64_t copy_around_holes(std::uint64_t start, std::uint64_t end, unsigned char* out);
  // Where the next data, or the next hole, starts at or after `position`.
  std::uint64_t next_data(std::uint64_t position) const;
  std::uint64_t next_hole(std::uint64_t position) const;
  void count_mapped(std::uint64_t bytes_read);

  const std::string path;
  const unsigned char* const bytes;  // null for an empty file
  const std::uint64_t length;
  const int fd;
  std::atomic<std::uint32_t> current_unit{1};
};

}  // namespace zel_host

#endif  // ZEL_HOST_FILE_STREAM_HPP
