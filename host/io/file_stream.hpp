// A host stream over one regular file, read with pread().
#ifndef ZEL_HOST_IO_FILE_STREAM_HPP
#define ZEL_HOST_IO_FILE_STREAM_HPP

#include <atomic>
#include <cstdint>
#include <string>

#include "host/io/read_failure.hpp"
#include "host/owned.hpp"
#include "zel/rwb.hpp"

namespace zel_host {

// The file is opened read-only (O_RDONLY | O_CLOEXEC, never written) and read with
// pread(), which reports a failing disk, a vanished mount or a file cut short as an
// error instead of the SIGBUS that a memory map would raise.
//
// How reads are served, by size (the sizes and the measurements behind them are in
// host/io/io_tuning.hpp):
// - Below 16 KiB (a dynamic image's virtual disk reads its host stream twice per
//   512-byte sector: a 4-byte table entry, then the sector), from the calling thread's
//   read-ahead windows (host/io/read_windows.hpp): a memcpy when a window holds the bytes
//   (the two that served the thread's last reads are looked at first), otherwise one
//   pread() of up to 64 KiB from the read's page on into the least recently used
//   window first. The fill stops once the bytes asked for are in, so that a bad range
//   beyond them fails only the reads that touch it.
// - From 16 KiB on, straight into the caller's buffer, or through the thread's bounce
//   buffer 64 KiB at a time when the kernel would copy to the buffer slowly (see
//   read_exactly() in file_stream.cpp). From 256 KiB on, the file
//   system is first asked where the file's holes are (lseek SEEK_DATA and SEEK_HOLE),
//   and holes are filled with zeros instead of being read: a hole then costs neither
//   page cache nor a copy. Fixed images written by tools that leave zeros unwritten are
//   full of them.
// Every pread() is a loop that retries EINTR and continues a short read; a read that
// returns 0 bytes before the end of the range means the file has become shorter.
//
// Contract, in the unit last set (1 byte until set_unit() is called):
// - read() delivers the whole range and answers true, or answers false. A range that
//   reaches past the end of the file (as opened) or does not fit in 64 bits is refused
//   with the buffer untouched. A read that the system fails, or that finds the file
//   shorter than when it was opened, answers false after recording a read_failure
//   (host/io/read_failure.hpp) for the calling thread and in the stream's log; the buffer
//   may then hold some of the bytes. A unit of 0 makes every range empty.
// - size() is the file's size in bytes when it was opened; origin() is the path as
//   given; native_unit() is 512; request_a() and request_b() serve nothing.
//
// Threads: read(), size() and origin() may be called from several threads at once, so
// distinct virtual disk streams over one image may be read in parallel, provided their
// callers agree on the unit (the unit is one value shared by all callers, kept in an
// atomic). A read touches no state of the stream that another thread writes: pread()
// takes its position as an argument, the windows are the calling thread's own, and the
// hole searches move the descriptor's offset, which no read uses. Memory: 4 windows of
// 64 KiB and a bounce buffer of 68 KiB per thread that has read a file stream, made at
// its first read that needs them and freed when the thread ends.
//
// Windows keep bytes as they were read: a file that is rewritten in place while the
// stream lives may be seen partly as before for a while. A file that shrinks makes
// reads of the bytes it lost fail.
class file_stream final : public zel::rwb {
 public:
  // Opens `path`. Throws zel_host::error naming the path when the file cannot be
  // opened or is not a regular file: a directory, a device such as /dev/zero, a FIFO or
  // a socket is refused before any read, so none can hang the caller. An empty file is
  // accepted (size 0). Failed reads are recorded in `failures` too, unless it is null;
  // it must then outlive the stream.
  static owned<file_stream> open(const std::string& path, read_failure_log* failures = nullptr);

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
  file_stream(std::string path, int fd, std::uint64_t size, read_failure_log* failures);
  ~file_stream();
  // Bytes [start, end) into `out`, through a window other than the thread's recent one.
  __attribute__((noinline)) bool read_through_window(std::uint64_t start, std::uint64_t end,
                                                     unsigned char* out);
  // Bytes [start, end) into `out`, holes as zeros.
  bool read_around_holes(std::uint64_t start, std::uint64_t end, unsigned char* out);
  // Bytes [start, end) into `out` with as many pread() calls as it takes; records a
  // failure when they fall short.
  bool read_exactly(std::uint64_t start, std::uint64_t end, unsigned char* out);
  // Where the next data, or the next hole, starts at or after `position`; next_data()
  // answers `length` when only holes follow.
  std::uint64_t next_data(std::uint64_t position) const;
  std::uint64_t next_hole(std::uint64_t position) const;
  // Answers whether the file still reaches `end`; records a failure at `position` when
  // it does not.
  bool still_reaches(std::uint64_t position, std::uint64_t end) const;
  void record_failure(std::uint64_t offset, int error_number) const;

  const std::string path;
  const int fd;
  const std::uint64_t length;
  const std::uint64_t id;  // names this stream's windows; never reused in the process
  read_failure_log* const failures;
  std::atomic<std::uint32_t> current_unit{1};
};

}  // namespace zel_host

#endif  // ZEL_HOST_IO_FILE_STREAM_HPP
