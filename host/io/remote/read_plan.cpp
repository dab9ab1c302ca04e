/*
 * Keeps the ranges twice, in reading order and sorted by offset, so that both lookups are binary
 * searches: locate() turns an object offset into a plan position, at() turns a position back. Both
 * rely on the constructor having dropped empty ranges and refused overlapping ones.
 */
#include "host/io/remote/read_plan.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace zel_host {

read_plan::read_plan(std::uint64_t size) : read_plan({{0, size}}, size) {}

read_plan::read_plan(std::vector<byte_range> ranges, std::uint64_t size) : object_size(size) {
  for (const byte_range& range : ranges) {
    if (range.length == 0) continue;
    // The first test keeps the subtraction from wrapping below zero; offset + length could
    // overflow.
    if (range.offset > size || range.length > size - range.offset) {
      throw std::invalid_argument("a range of the read plan reaches past the object's end");
    }
    // Ranges {100, 10} then {0, 20} get positions 0 and 10, so locate(5) finds 10 + 5 = 15.
    in_order.push_back({range, total});
    total += range.length;
  }
  by_offset = in_order;
  std::sort(by_offset.begin(), by_offset.end(),
            [](const entry& a, const entry& b) { return a.range.offset < b.range.offset; });
  // In sorted order, any overlap shows up between some pair of neighbours.
  for (std::size_t i = 1; i < by_offset.size(); ++i) {
    const byte_range& before = by_offset[i - 1].range;
    if (before.offset + before.length > by_offset[i].range.offset) {
      throw std::invalid_argument("two ranges of the read plan overlap");
    }
  }
}

read_plan::place read_plan::locate(std::uint64_t offset) const {
  // The last range that starts at or before `offset`.
  auto after = std::upper_bound(
      by_offset.begin(), by_offset.end(), offset,
      [](std::uint64_t wanted, const entry& candidate) { return wanted < candidate.range.offset; });
  place found;
  // Past the last range, the gap runs to the object's end.
  found.end = after == by_offset.end() ? object_size : after->range.offset;
  if (after == by_offset.begin()) return found;
  const entry& holder = *(after - 1);
  const std::uint64_t holder_end = holder.range.offset + holder.range.length;
  if (offset < holder_end) {
    found.position = holder.position + (offset - holder.range.offset);
    found.begin = holder.range.offset;
    found.end = holder_end;
  } else {
    found.begin = holder_end;
  }
  return found;
}

read_plan::stretch read_plan::at(std::uint64_t position) const {
  auto after = std::upper_bound(
      in_order.begin(), in_order.end(), position,
      [](std::uint64_t wanted, const entry& candidate) { return wanted < candidate.position; });
  // The first entry has position 0, so one precedes `after` unless the plan is empty.
  const entry& holder = *(after - 1);
  return {holder.range.offset + (position - holder.position),
          holder.range.offset + holder.range.length};
}

}  // namespace zel_host
