#include "host/io/remote/bounded_buffers.hpp"

#include <algorithm>
#include <utility>

namespace zel_host {

bounded_buffers::bounded_buffers(std::uint64_t bound, std::uint64_t grain)
    : limit(bound), grain(grain) {}

std::uint64_t bounded_buffers::rounded(std::uint64_t size) const {
  return (size + grain - 1) / grain * grain;
}

std::size_t bounded_buffers::reusable(std::uint64_t size) const {
  // The smallest that holds `size` and wastes at most a quarter of it: a larger one is
  // let go instead, and memory asked for of the right size.
  const std::uint64_t wanted = rounded(size);
  std::size_t best = free_buffers.size();
  for (std::size_t i = 0; i < free_buffers.size(); ++i) {
    const std::uint64_t capacity = free_buffers[i].capacity;
    if (capacity < wanted || capacity > wanted + wanted / 4) continue;
    if (best == free_buffers.size() || capacity < free_buffers[best].capacity) best = i;
  }
  return best;
}

bool bounded_buffers::fits(std::uint64_t size) const {
  return reusable(size) < free_buffers.size() || total - free_bytes + rounded(size) <= limit;
}

bounded_buffers::buffer bounded_buffers::take(std::uint64_t size) {
  const std::size_t found = reusable(size);
  if (found < free_buffers.size()) {
    buffer reused = std::move(free_buffers[found]);
    free_buffers.erase(free_buffers.begin() + static_cast<std::ptrdiff_t>(found));
    free_bytes -= reused.capacity;
    return reused;
  }
  const std::uint64_t capacity = rounded(size);
  if (total - free_bytes + capacity > limit) return {};
  // The largest free ones go first: fewest calls to the system.
  std::sort(free_buffers.begin(), free_buffers.end(),
            [](const buffer& a, const buffer& b) { return a.capacity < b.capacity; });
  while (total + capacity > limit) {
    total -= free_buffers.back().capacity;
    free_bytes -= free_buffers.back().capacity;
    free_buffers.pop_back();
  }
  buffer fresh{make_page_aligned_bytes(capacity), capacity};
  total += capacity;
  most = std::max(most, total);
  return fresh;
}

void bounded_buffers::give_back(buffer returned) {
  if (!returned.bytes) return;
  free_bytes += returned.capacity;
  free_buffers.push_back(std::move(returned));
}

}  // namespace zel_host
