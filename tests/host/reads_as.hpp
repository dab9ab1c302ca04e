// A check that a stream delivers the expected bytes of a range.
#ifndef ZEL_TESTS_TOOL_READS_AS_HPP
#define ZEL_TESTS_TOOL_READS_AS_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "vhd_builder.hpp"
#include "zel/rwb.hpp"

namespace tool_test {

// Whether reading `size` bytes at `start` (in the stream's unit of 1 byte) succeeds and
// gives bytes [start, start + size) of `contents`. The buffer starts as 0xEE bytes, so
// that a read that leaves some of it unwritten cannot pass where the file holds zeros.
inline bool reads_as(zel::rwb& stream, const test::bytes& contents, std::uint64_t start,
                     std::size_t size) {
  test::bytes buffer(size, 0xEE);
  return stream.read(start, buffer.data(), static_cast<std::uint32_t>(size)) &&
         std::equal(buffer.begin(), buffer.end(),
                    contents.begin() + static_cast<std::ptrdiff_t>(start));
}

}  // namespace tool_test

#endif  // ZEL_TESTS_TOOL_READS_AS_HPP
