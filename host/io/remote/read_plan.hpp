// The order in which the bytes of an object will be read, as byte ranges, so that a
// readahead_cache fetches next what will be read next. For a dynamic VHD: its footer
// copy, header and table, then its stored blocks in the order of the disk (adjacent ones
// in the file merged into one range); for anything else the object from byte 0 on.
//
// A byte of the plan has a position: the bytes of the plan before it. Read-ahead walks
// positions, so that it follows the plan from range to range wherever they lie.
#ifndef ZEL_HOST_IO_REMOTE_READ_PLAN_HPP
#define ZEL_HOST_IO_REMOTE_READ_PLAN_HPP

#include <cstdint>
#include <limits>
#include <vector>

namespace zel_host {

// Bytes [offset, offset + length) of an object.
struct byte_range {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

class read_plan {
 public:
  // The position of a byte that is in no range of the plan.
  static constexpr std::uint64_t nowhere = std::numeric_limits<std::uint64_t>::max();

  // The object of `size` bytes in one range from byte 0: a sequential read.
  explicit read_plan(std::uint64_t size);
  // `ranges` in the order they will be read, within [0, size) and disjoint; empty ones
  // are left out. Throws std::invalid_argument when a range reaches past `size` or
  // overlaps another.
  read_plan(std::vector<byte_range> ranges, std::uint64_t size);

  // Bytes in all the ranges.
  std::uint64_t length() const { return total; }

  // Where byte `offset` lies: its position, and the range that holds it; or, for a byte
  // in no range, position nowhere and the gap between ranges that holds it.
  struct place {
    std::uint64_t position = nowhere;
    std::uint64_t begin = 0;  // the range's (or gap's) first byte
    std::uint64_t end = 0;    // and the byte after its last
  };
  place locate(std::uint64_t offset) const;

  // The byte at `position` (< length()) and the end of its range.
  struct stretch {
    std::uint64_t offset = 0;
    std::uint64_t range_end = 0;
  };
  stretch at(std::uint64_t position) const;

 private:
  struct entry {
    byte_range range;
    std::uint64_t position = 0;  // of the range's first byte
  };
  std::uint64_t object_size = 0;
  std::uint64_t total = 0;
  std::vector<entry> in_order;   // as they will be read
  std::vector<entry> by_offset;  // the same, sorted by offset
};

}  // namespace zel_host

#endif  // ZEL_HOST_IO_REMOTE_READ_PLAN_HPP
