#include "host/layout/run_reads.hpp"

#include <algorithm>
#include <cstring>

namespace zel_host {

run_read read_with_runs(zel::rwb& disk, const std::vector<disk_run>& runs, std::uint64_t start,
                        unsigned char* buffer, std::uint32_t size, bool fill_unallocated) {
  run_read outcome;
  const std::uint64_t end = start + size;
  // The bytes from read_from on that are still to be read go out in one read when an
  // unallocated piece or the range's end is reached.
  std::uint64_t read_from = start;
  const auto send = [&](std::uint64_t until) {
    if (read_from >= until) return true;
    const auto length = static_cast<std::uint32_t>(until - read_from);
    if (disk.read(read_from, buffer + (read_from - start), length)) return true;
    outcome.read = false;
    outcome.failed_start = read_from;
    outcome.failed_size = length;
    return false;
  };
  // The run that holds `start`: the last one that starts at or before it.
  auto run = std::upper_bound(runs.begin(), runs.end(), start,
                              [](std::uint64_t at, const disk_run& r) { return at < r.start; });
  if (run != runs.begin()) --run;
  for (; run != runs.end() && run->start < end; ++run) {
    if (run->kind != run_kind::unallocated) continue;
    const std::uint64_t from = std::max(start, run->start);
    const std::uint64_t to = std::min(end, run->start + run->length);
    if (from >= to) continue;
    if (!send(from)) return outcome;
    // Neighbouring unallocated runs are joined, so one run holds a range wholly in them.
    if (from == start && to == end) {
      outcome.all_unallocated = true;
      if (fill_unallocated) std::memset(buffer, 0, size);
      return outcome;
    }
    std::memset(buffer + (from - start), 0, to - from);
    read_from = to;
  }
  send(end);
  return outcome;
}

}  // namespace zel_host
