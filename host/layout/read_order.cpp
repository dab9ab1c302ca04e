#include "host/layout/read_order.hpp"

#include <algorithm>
#include <iterator>
#include <map>

namespace zel_host {

namespace {

// Ranges in the order given, each byte taken once: what an earlier range holds is cut
// out of a later one.
class disjoint_ranges {
 public:
  explicit disjoint_ranges(std::uint64_t file_size) : file_size(file_size) {}

  void add(std::uint64_t offset, std::uint64_t length) {
    if (offset >= file_size) return;
    std::uint64_t end = offset + std::min(length, file_size - offset);
    while (offset < end) {
      // The first range held that ends after `offset`.
      auto after = held.upper_bound(offset);
      if (after != held.begin() && std::prev(after)->second > offset) {
        offset = std::prev(after)->second;
        continue;
      }
      const std::uint64_t piece_end = after == held.end() ? end : std::min(end, after->first);
      order.push_back({offset, piece_end - offset});
      held.emplace(offset, piece_end);
      offset = piece_end;
    }
  }

  std::vector<byte_range> order;

 private:
  const std::uint64_t file_size;
  std::map<std::uint64_t, std::uint64_t> held;  // start -> end
};

}  // namespace

std::vector<byte_range> image_read_order(const image_layout& layout) {
  return image_read_order(layout, disk_runs(layout));
}

std::vector<byte_range> image_read_order(const image_layout& layout,
                                         const std::vector<disk_run>& runs) {
  if (runs.empty()) return {};
  disjoint_ranges ranges(layout.file_size);
  if (layout.file_size >= 512) ranges.add(layout.file_size - 512, 512);
  if (layout.is_sparse()) {
    ranges.add(0, 512);
    if (layout.header) {
      ranges.add(layout.governing()->footer.data_offset, 1024);
      ranges.add(layout.header->header.table_offset, 4 * layout.table.size());
    }
  }
  // The stored runs' bytes, a gap of no more than one sector bitmap taken in.
  const std::uint64_t gap = layout.is_sparse() ? layout.bitmap_span() : 0;
  bool open = false;  // [start, end) waits to be added, for a neighbour to join it
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  for (const disk_run& run : runs) {
    if (!run.data() || run.zero) continue;
    if (open && run.offset >= end && run.offset - end <= gap) {
      end = run.offset + run.length;
      continue;
    }
    if (open) ranges.add(start, end - start);
    open = true;
    start = run.offset;
    end = run.offset + run.length;
  }
  if (open) ranges.add(start, end - start);
  return ranges.order;
}

}  // namespace zel_host
