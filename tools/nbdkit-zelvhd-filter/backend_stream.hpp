// The host stream that the filter hands to the module: the bytes of the plugin below
// (and the filters between), read through a read-ahead cache
// (host/io/remote/readahead_cache.hpp).
#ifndef ZEL_NBDKIT_FILTER_BACKEND_STREAM_HPP
#define ZEL_NBDKIT_FILTER_BACKEND_STREAM_HPP

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "host/io/read_failure.hpp"
#include "host/io/remote/readahead_cache.hpp"
#include "host/owned.hpp"
#include "zel/rwb.hpp"

// Contract, in the unit last set (1 byte until set_unit() is called), as a file stream's
// (host/io/file_stream.hpp):
// - read() delivers the whole range and answers true, or answers false. A range that
//   reaches past size() or does not fit in 64 bits is refused with nothing recorded. A
//   read that fails below answers false after recording a read_failure (under the
//   stream's name, with the errno that came from below and the first byte that the
//   failed fetch was to bring) for the calling thread and in the stream's log.
// - origin() is the name given; native_unit() is 512; request_a() and request_b() serve
//   nothing.
//
// - Under a data_probe (below), reads longer than 4 bytes on the probe's thread are
//   refused without a record.
//
// Reads below 16 KiB (the module's table entries and sectors) are served from the calling
// thread's read windows (host/io/read_windows.hpp, as a file stream's): a memcpy when a
// window holds the bytes, otherwise one read of the cache of up to 64 KiB, from the
// read's 4 KiB page on, into the least recently used window; a fetch of the cache that
// fails past the read's last byte leaves the window shorter and fails only the reads
// that need its bytes. The cache's lock is then taken once per 64 KiB instead of twice
// per sector. The data below does not change while it is served, so a window
// stays right however long it is kept. Memory: the windows of each thread that has read
// (4 of 64 KiB and a buffer of 68 KiB that these streams leave unused), freed when the
// thread ends.
//
// Threads: read(), size() and origin() may be called from several threads at once (the
// cache is safe so); the unit is one value shared by all callers, kept in an atomic.
class backend_stream final : public zel::rwb {
 public:
  // While a probe lives on a thread, the backend streams refuse that thread's reads of
  // more than a table entry (4 bytes): they answer false, record nothing, fetch nothing
  // and note that data was wanted. A read of the virtual disk under a probe then tells,
  // at the cost of the table entries alone, whether the module would read the image's
  // data for those bytes: a dynamic image's unallocated blocks come as zeros without it.
  class data_probe {
   public:
    data_probe();
    ~data_probe();
    data_probe(const data_probe&) = delete;
    data_probe& operator=(const data_probe&) = delete;
    // Whether a read longer than a table entry was refused since the probe began.
    bool data_wanted() const { return wanted; }

   private:
    friend class backend_stream;
    data_probe* const outer;
    bool wanted = false;
  };

  // A stream over `cache`, which it shares with the other streams of the same data.
  // Failed reads are recorded in `failures` too, unless it is null; it must then outlive
  // the stream.
  static zel_host::owned<backend_stream> open(std::shared_ptr<zel_host::readahead_cache> cache,
                                              std::string name,
                                              zel_host::read_failure_log* failures);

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
  backend_stream(std::shared_ptr<zel_host::readahead_cache> cache, std::string name,
                 zel_host::read_failure_log* failures);
  ~backend_stream() = default;
  // Bytes [start, start + bytes) through the calling thread's windows: 0 or the errno.
  int read_through_window(std::uint64_t start, void* buffer, std::uint64_t bytes,
                          std::uint64_t& failed_at);

  const std::shared_ptr<zel_host::readahead_cache> cache;
  const std::string name;
  zel_host::read_failure_log* const failures;
  std::atomic<std::uint32_t> current_unit{1};
};

#endif  // ZEL_NBDKIT_FILTER_BACKEND_STREAM_HPP
