/*
 * Serves reads of a disk image out of a shared read-ahead cache. A read is turned from units into
 * bytes, checked against the cache's size and refused if a probe on the thread does not let its
 * length through. Short reads then go through the thread's own windows, which are filled from the
 * cache, and longer ones go straight to the cache. A failed fetch comes back as an errno and is
 * recorded under the stream's name.
 */
#include "backend_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "host/io/read_windows.hpp"

namespace {

// The probe of the calling thread, if any.
thread_local backend_stream::data_probe* thread_probe = nullptr;

// The largest read that a probe lets through: a dynamic image's table entry.
constexpr std::uint64_t probe_passes = 4;

using zel_host::io_tuning::window_read_limit;  // reads below it go through the windows

// The calling thread's windows, made at its first window read and freed when the
// thread ends.
thread_local std::unique_ptr<zel_host::read_windows> thread_windows;

}  // namespace

// Probes nest: each keeps the one it replaces and its destructor puts that back, so they must end
// in reverse order, on the thread that made them.
backend_stream::data_probe::data_probe() : outer(thread_probe) { thread_probe = this; }

backend_stream::data_probe::~data_probe() { thread_probe = outer; }

zel_host::owned<backend_stream> backend_stream::open(
    std::shared_ptr<zel_host::readahead_cache> cache, std::string name,
    zel_host::read_failure_log* failures) {
  return zel_host::own(new backend_stream(std::move(cache), std::move(name), failures));
}

backend_stream::backend_stream(std::shared_ptr<zel_host::readahead_cache> cache, std::string name,
                               zel_host::read_failure_log* failures)
    : cache(std::move(cache)), name(std::move(name)), failures(failures) {}

void backend_stream::destroy() { delete this; }

const char* backend_stream::origin() { return name.c_str(); }

std::uint32_t backend_stream::unit() { return current_unit.load(std::memory_order_relaxed); }

void backend_stream::set_unit(std::uint32_t unit) {
  current_unit.store(unit, std::memory_order_relaxed);
}

int backend_stream::read_through_window(std::uint64_t start, void* buffer, std::uint64_t bytes,
                                        std::uint64_t& failed_at) {
  zel_host::range_failure failure;
  zel_host::read_windows* windows = zel_host::read_windows::of_thread(thread_windows);
  // Without windows the read still works, only straight from the cache.
  if (windows == nullptr) return cache->read(start, buffer, bytes, failed_at, failure);
  // A fetch that fails past the read's last byte leaves the window shorter, and the read
  // goes on: it fails only the reads that need its bytes.
  int failed = 0;
  const auto fill = [&](std::uint64_t from, std::uint64_t to, unsigned char* into) {
    failed = cache->read(from, into, to - from, failed_at, failure);
    // Answers how many bytes are good: a fetch from 4096 that fails at 12288 leaves 8192.
    return failed == 0 ? to - from : failed_at - from;
  };
  const zel_host::read_windows::window* found =
      windows->find_or_fill(cache->id(), start, start + bytes, cache->size(), fill);
  if (found == nullptr) return failed;
  std::memcpy(buffer, found->bytes + (start - found->start), bytes);
  return 0;
}

bool backend_stream::read(std::uint64_t position, void* buffer, std::uint32_t count) {
  // The unit is loaded once, so a set_unit() on another thread cannot give the position and the
  // count different units.
  const std::uint64_t unit_bytes = current_unit.load(std::memory_order_relaxed);
  if (count == 0 || unit_bytes == 0) return true;
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  if (position > most / unit_bytes) return false;
  const std::uint64_t start = position * unit_bytes;
  const std::uint64_t bytes = count * unit_bytes;
  // Comparing with what is left after the start avoids the sum of start and bytes, which could
  // wrap round.
  if (start > cache->size() || bytes > cache->size() - start) return false;
  // This comes after the range check, so a read refused for its range does not count as wanted
  // data.
  if (thread_probe != nullptr && bytes > probe_passes) {
    thread_probe->wanted = true;
    return false;
  }
  std::uint64_t failed_at = 0;
  zel_host::range_failure why;
  const int failed = bytes < window_read_limit
                         ? read_through_window(start, buffer, bytes, failed_at)
                         : cache->read(start, buffer, bytes, failed_at, why);
  if (failed == 0) return true;
  zel_host::read_failure failure;
  failure.path = name;
  failure.offset = failed_at;
  failure.error_number = failed;
  zel_host::record_read_failure(failure, failures);
  return false;
}

std::uint64_t backend_stream::size() { return cache->size(); }

std::uint32_t backend_stream::native_unit() { return 512; }

bool backend_stream::request_a(std::uint32_t, std::uint32_t, std::uint32_t) { return false; }

bool backend_stream::request_b(std::uint32_t, std::uint32_t, std::uint32_t) { return false; }
