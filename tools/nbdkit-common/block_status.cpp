/*
 * Turns a disk's ordered runs into hole and zero extents for a requested range: a binary search
 * finds the run at the offset, then a walk clips runs to the range and merges neighbours whose
 * flags agree.
 */
#include "block_status.hpp"

#include <algorithm>

std::vector<status_extent> status_extents(const std::vector<zel_host::disk_run>& runs,
                                          std::uint64_t offset, std::uint64_t count,
                                          bool first_only) {
  std::vector<status_extent> extents;
  const std::uint64_t end = offset + count;
  // The first run that ends past `offset`.
  auto run = std::upper_bound(runs.begin(), runs.end(), offset,
                              [](std::uint64_t at, const zel_host::disk_run& next) {
                                // The strict comparison passes over a run that ends exactly at the
                                // offset: with runs [0, 100) and [100, 200), offset 100 finds the
                                // second.
                                return at < next.start + next.length;
                              });
  const auto add = [&](std::uint64_t from, std::uint64_t to, bool hole, bool zero) {
    if (!extents.empty() && extents.back().hole == hole && extents.back().zero == zero) {
      extents.back().length += to - from;
      return true;
    }
    // Only a change of flags ends a request for the first extent, so like runs still lengthen it.
    if (first_only && !extents.empty()) return false;
    extents.push_back({from, to - from, hole, zero});
    return true;
  };
  std::uint64_t at = offset;
  for (; run != runs.end() && run->start < end; ++run) {
    const std::uint64_t to = std::min(run->start + run->length, end);
    const bool hole = run->kind == zel_host::run_kind::unallocated;
    const bool zero = hole || (run->kind == zel_host::run_kind::stored && run->zero);
    if (!add(at, to, hole, zero)) return extents;
    at = to;
  }
  // Bytes that no run covers (a layout that could not be read whole) are data: the
  // client reads them.
  if (at < end) add(at, end, false, false);
  return extents;
}
