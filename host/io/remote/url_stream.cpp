#include "host/io/remote/url_stream.hpp"

#include <cerrno>
#include <cstring>
#include <new>

#include "host/io/io_tuning.hpp"
#include "host/io/read_windows.hpp"
#include "host/io/unit_range.hpp"

namespace zel_host {

namespace {

// The calling thread's windows over url streams, made at its first small read.
thread_local std::unique_ptr<read_windows> thread_windows;

// Read-ahead over the web, for one image. The bytes in flight set the pace over a long
// round trip: `zel-vhd convert -O raw` of a 1 GiB fixed image took 1.87 s over a link
// of 50 ms with a window of 48 MiB on 8 connections, 1.40 s with 96 MiB on 16
// (`curl -o` 1.18 s). Connections beyond the first open only once reads wait on the
// network: 16 opened at once made copies at no delay some 1.2 times slower.
readahead_settings web_readahead() {
  readahead_settings settings;
  settings.memory_bound = 128 * 1024 * 1024;
  settings.largest_window = settings.memory_bound / 4 * 3;
  settings.open_lanes_once_reads_wait = true;
  return settings;
}

}  // namespace

owned<url_stream> url_stream::open(const std::string& url, const curl_options& options,
                                   read_failure_log* failures) {
  return over(open_cache(url, options), redacted_url(url), failures);
}

std::shared_ptr<readahead_cache> url_stream::open_cache(const std::string& url,
                                                        const curl_options& options) {
  return std::make_shared<readahead_cache>(curl_source::open(url, options), web_readahead());
}

owned<url_stream> url_stream::over(std::shared_ptr<readahead_cache> cache, const std::string& name,
                                   read_failure_log* failures) {
  return owned<url_stream>(new url_stream(std::move(cache), name, failures));
}

url_stream::url_stream(std::shared_ptr<readahead_cache> cache, std::string name,
                       read_failure_log* failures)
    : cache(std::move(cache)),
      name(std::move(name)),
      length(this->cache->size()),
      id(this->cache->id()),
      failures(failures) {}

void url_stream::destroy() { delete this; }

const char* url_stream::origin() { return name.c_str(); }

std::uint32_t url_stream::unit() { return current_unit.load(std::memory_order_relaxed); }

void url_stream::set_unit(std::uint32_t unit) {
  current_unit.store(unit, std::memory_order_relaxed);
}

bool url_stream::read(std::uint64_t position, void* buffer, std::uint32_t count) {
  std::uint64_t start = 0;
  std::uint64_t bytes_wanted = 0;
  if (!unit_range_within(position, count, current_unit.load(std::memory_order_relaxed), length,
                         start, bytes_wanted)) {
    return false;
  }
  if (bytes_wanted == 0) return true;
  auto* out = static_cast<unsigned char*>(buffer);
  const std::uint64_t end = start + bytes_wanted;
  read_windows* windows = bytes_wanted < io_tuning::window_read_limit
                              ? read_windows::of_thread(thread_windows)
                              : nullptr;
  std::optional<range_failure> failed;
  std::uint64_t failed_at = start;
  if (windows != nullptr) {
    const auto fill = [&](std::uint64_t from, std::uint64_t to, unsigned char* bytes) {
      failed = fetch(from, to, bytes, failed_at);
      return failed ? std::uint64_t{0} : to - from;
    };
    if (const read_windows::window* found = windows->find_or_fill(id, start, end, length, fill)) {
      std::memcpy(out, found->bytes + (start - found->start), bytes_wanted);
      return true;
    }
  } else {
    failed = fetch(start, end, out, failed_at);
  }
  if (!failed) return true;
  record_failure(failed_at, *failed);
  return false;
}

std::optional<range_failure> url_stream::fetch(std::uint64_t start, std::uint64_t end,
                                               unsigned char* out, std::uint64_t& failed_at) {
  range_failure failure;
  const int error = cache->read(start, out, end - start, failed_at, failure);
  if (error == 0) return std::nullopt;
  failure.error_number = error;
  return failure;
}

void url_stream::record_failure(std::uint64_t offset, const range_failure& failure) const {
  read_failure failed;
  failed.offset = offset;
  failed.error_number = failure.error_number;
  try {
    failed.path = name;
    failed.detail = failure.reason;
  } catch (...) {
    // No memory for the words: the failure is still recorded, with its errno.
  }
  record_read_failure(failed, failures);
}

std::uint64_t url_stream::size() { return length; }

std::uint32_t url_stream::native_unit() { return 512; }

bool url_stream::request_a(std::uint32_t, std::uint32_t, std::uint32_t) { return false; }

bool url_stream::request_b(std::uint32_t, std::uint32_t, std::uint32_t) { return false; }

}  // namespace zel_host
