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

}  // namespace

owned<url_stream> url_stream::open(const std::string& url, const curl_options& options,
                                   read_failure_log* failures) {
  return over(curl_source::open(url, options), redacted_url(url), failures);
}

owned<url_stream> url_stream::over(std::unique_ptr<range_source> source, const std::string& name,
                                   read_failure_log* failures) {
  return owned<url_stream>(new url_stream(std::move(source), name, failures));
}

url_stream::url_stream(std::unique_ptr<range_source> source, std::string name,
                       read_failure_log* failures)
    : source(std::move(source)),
      name(std::move(name)),
      length(this->source->size()),
      id(read_windows::new_owner()),
      failures(failures) {
  // Lane 0 serves from the start; the others once their connections are made, all at
  // once, in the background. A lane that cannot be opened is left out.
  free_lanes.push_back(0);
  for (std::size_t lane = 1; lane < this->source->lanes(); ++lane) {
    openers.emplace_back([this, lane] {
      if (!this->source->open_lane(lane)) give_back(lane);
    });
  }
}

url_stream::~url_stream() {
  for (std::thread& opener : openers) opener.join();
}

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
      failed = fetch(from, to, bytes);
      failed_at = from;
      return failed ? std::uint64_t{0} : to - from;
    };
    if (const read_windows::window* found = windows->find_or_fill(id, start, end, length, fill)) {
      std::memcpy(out, found->bytes + (start - found->start), bytes_wanted);
      return true;
    }
  } else {
    failed = fetch(start, end, out);
  }
  if (!failed) return true;
  record_failure(failed_at, *failed);
  return false;
}

std::optional<range_failure> url_stream::fetch(std::uint64_t start, std::uint64_t end,
                                               unsigned char* out) {
  const std::size_t lane = take_lane();
  std::optional<range_failure> failed;
  try {
    failed = source->fetch(lane, out, end - start, start);
  } catch (const std::bad_alloc&) {
    failed = range_failure{ENOMEM, "no memory for the request"};
  }
  give_back(lane);
  return failed;
}

std::size_t url_stream::take_lane() {
  std::unique_lock<std::mutex> lock(lanes_mutex);
  lane_freed.wait(lock, [this] { return !free_lanes.empty(); });
  const std::size_t lane = free_lanes.back();
  free_lanes.pop_back();
  return lane;
}

void url_stream::give_back(std::size_t lane) {
  {
    const std::lock_guard<std::mutex> lock(lanes_mutex);
    free_lanes.push_back(lane);
  }
  lane_freed.notify_one();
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
