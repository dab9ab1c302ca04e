// A host stream over an object far away: an image on a web server, read by range
// requests.
#ifndef ZEL_HOST_IO_REMOTE_URL_STREAM_HPP
#define ZEL_HOST_IO_REMOTE_URL_STREAM_HPP

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/io/read_failure.hpp"
#include "host/io/remote/curl_source.hpp"
#include "host/io/remote/range_source.hpp"
#include "host/io/remote/readahead_cache.hpp"
#include "host/owned.hpp"
#include "zel/rwb.hpp"

namespace zel_host {

// Reads go through a read-ahead cache (host/io/remote/readahead_cache.hpp) over the
// source, of 128 MiB at most, which fetches ahead on the source's lanes (connections),
// all but the first opened once reads wait on the network; reads
// below 16 KiB (a dynamic image's table entries and sectors) through the calling
// thread's read windows (host/io/read_windows.hpp), one fetch of up to 64 KiB filling a
// window.
//
// Contract, in the unit last set (1 byte until set_unit() is called), as for a file
// stream (host/io/file_stream.hpp): read() delivers the whole range and answers true,
// or answers false; a range past the end is refused without a record; a fetch that
// fails records a read_failure for the calling thread and in the stream's log, with the
// URL (without user and password) as its path, the first byte of the failed range, the
// errno and the source's words as its detail. origin() is that URL; native_unit() 512;
// request_a() and request_b() serve nothing.
//
// Threads: read(), size() and origin() may be called from several threads at once; up
// to lanes() reads fetch at once, the others wait for a lane. The windows keep bytes as
// fetched; the source refuses an object that changed, so a window never mixes two.
class url_stream final : public zel::rwb {
 public:
  // Opens `url` with libcurl. Throws zel_host::error naming the URL and the reason when
  // it cannot be read. `failures`, when not null, must outlive the stream.
  static owned<url_stream> open(const std::string& url, const curl_options& options,
                                read_failure_log* failures = nullptr);
  // The read-ahead cache over `url` that open() reads through, for streams to share:
  // the connections, and bytes fetched for one stream serve the others. Throws as
  // open() does.
  static std::shared_ptr<readahead_cache> open_cache(const std::string& url,
                                                     const curl_options& options);
  // A stream over `cache` (not null), named `name` in origin() and failures.
  static owned<url_stream> over(std::shared_ptr<readahead_cache> cache, const std::string& name,
                                read_failure_log* failures = nullptr);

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
  url_stream(std::shared_ptr<readahead_cache> cache, std::string name, read_failure_log* failures);
  ~url_stream() = default;
  // Bytes [start, end) of the object into `out`, from the cache; on failure, `failed_at`
  // is the first byte that could not be had.
  std::optional<range_failure> fetch(std::uint64_t start, std::uint64_t end, unsigned char* out,
                                     std::uint64_t& failed_at);
  void record_failure(std::uint64_t offset, const range_failure& failure) const;

  const std::shared_ptr<readahead_cache> cache;
  const std::string name;
  const std::uint64_t length;
  const std::uint64_t id;  // names this stream's windows
  read_failure_log* const failures;
  std::atomic<std::uint32_t> current_unit{1};
};

}  // namespace zel_host

#endif  // ZEL_HOST_IO_REMOTE_URL_STREAM_HPP
