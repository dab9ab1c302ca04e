// The byte range that a read of a host stream addresses, checked once for every
// in-memory or file stream of the project.
#ifndef ZEL_HOST_IO_UNIT_RANGE_HPP
#define ZEL_HOST_IO_UNIT_RANGE_HPP

#include <cstdint>

namespace zel_host {

// Stores in `start` and `length` the bytes of `count` units at unit `position` and
// answers true when they lie within a stream of `size` bytes; answers false when the
// range reaches past the end or does not fit in 64 bits. A count of 0 touches nothing
// and is within any stream, wherever it points (start 0, length 0).
inline bool unit_range_within(std::uint64_t position, std::uint32_t count, std::uint64_t unit,
                              std::uint64_t size, std::uint64_t& start, std::uint64_t& length) {
  if (count == 0) {
    start = length = 0;
    return true;
  }
  std::uint64_t end = 0;
  return !__builtin_mul_overflow(position, unit, &start) &&
         !__builtin_mul_overflow(std::uint64_t{count}, unit, &length) &&
         !__builtin_add_overflow(start, length, &end) && end <= size;
}

}  // namespace zel_host

#endif  // ZEL_HOST_IO_UNIT_RANGE_HPP
