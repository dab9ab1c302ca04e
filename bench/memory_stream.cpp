/*
 * Serves reads from a shared, constant byte vector; set_unit stores the unit that later reads
 * measure position and count in, and both tally into the caller's counters, which must outlive the
 * stream.
 */
#include "memory_stream.hpp"

#include <cstring>
#include <utility>

#include "host/io/unit_range.hpp"

namespace bench {

memory_stream::memory_stream(std::shared_ptr<const std::vector<unsigned char>> bytes,
                             host_counters& counters)
    : bytes(std::move(bytes)), counters(counters) {}

// Valid only for a stream made with new.
void memory_stream::destroy() { delete this; }

const char* memory_stream::origin() { return "memory"; }

std::uint32_t memory_stream::unit() { return current_unit; }

void memory_stream::set_unit(std::uint32_t unit) {
  ++counters.set_units;
  current_unit = unit;
}

bool memory_stream::read(std::uint64_t position, void* buffer, std::uint32_t count) {
  // Counted before the range check, so refused reads count too.
  ++counters.reads;
  std::uint64_t start = 0;
  std::uint64_t wanted = 0;
  // With unit 512, position 2 and count 3 become byte offset 1024 and length 1536.
  if (!zel_host::unit_range_within(position, count, current_unit, bytes->size(), start, wanted)) {
    return false;
  }
  std::memcpy(buffer, bytes->data() + start, wanted);
  return true;
}

std::uint64_t memory_stream::size() { return bytes->size(); }

std::uint32_t memory_stream::native_unit() { return 512; }

bool memory_stream::request_a(std::uint32_t, std::uint32_t, std::uint32_t) { return false; }

bool memory_stream::request_b(std::uint32_t, std::uint32_t, std::uint32_t) { return false; }

}  // namespace bench
