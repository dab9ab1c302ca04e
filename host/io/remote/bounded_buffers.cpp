/*
 * Hands out mapped buffers while keeping the bytes of all living ones within a bound. take() first
 * looks for a free buffer of fitting size, otherwise unmaps free ones until a new mapping fits;
 * give_back() puts a buffer on the free list without unmapping it. total counts handed-out and
 * free buffers alike, free_bytes only the free ones, so their difference is what is in use.
 */
#include "host/io/remote/bounded_buffers.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <utility>

namespace zel_host {

void buffer_unmap::operator()(unsigned char* bytes) const {
  if (bytes != nullptr) ::munmap(bytes, length);
}

bounded_buffers::bounded_buffers(std::uint64_t bound, std::uint64_t grain)
    : limit_bytes(bound), grain(grain) {}

std::uint64_t bounded_buffers::rounded(std::uint64_t size) const {
  // With a grain of 4096, 5000 becomes 8192 and 8192 stays as it is.
  return (size + grain - 1) / grain * grain;
}

std::size_t bounded_buffers::reusable(std::uint64_t size) const {
  // The smallest that holds `size` and wastes at most a quarter of it: a larger one is
  // let go instead, and memory asked for of the right size.
  const std::uint64_t wanted = rounded(size);
  std::size_t best = free_buffers.size();
  for (std::size_t i = 0; i < free_buffers.size(); ++i) {
    const std::uint64_t capacity = free_buffers[i].capacity;
    // For 8 MiB wanted, capacities from 8 to 10 MiB qualify.
    if (capacity < wanted || capacity > wanted + wanted / 4) continue;
    if (best == free_buffers.size() || capacity < free_buffers[best].capacity) best = i;
  }
  return best;
}

bool bounded_buffers::fits(std::uint64_t size, std::uint64_t limit) const {
  limit = std::min(limit, limit_bytes);
  // A reusable buffer passes whatever the limit, since it adds nothing to total.
  return reusable(size) < free_buffers.size() || total - free_bytes + rounded(size) <= limit;
}

bounded_buffers::buffer bounded_buffers::take(std::uint64_t size, std::uint64_t limit) {
  limit = std::min(limit, limit_bytes);
  const std::size_t found = reusable(size);
  if (found < free_buffers.size()) {
    buffer reused = std::move(free_buffers[found]);
    free_buffers.erase(free_buffers.begin() + static_cast<std::ptrdiff_t>(found));
    // total stays as it is: the buffer is still alive, just no longer free.
    free_bytes -= reused.capacity;
    return reused;
  }
  const std::uint64_t capacity = rounded(size);
  if (total - free_bytes + capacity > limit) return {};
  // The largest free ones go first: fewest calls to the system.
  std::sort(free_buffers.begin(), free_buffers.end(),
            [](const buffer& a, const buffer& b) { return a.capacity < b.capacity; });
  // Cannot run out of free buffers: the check above showed that dropping them all makes enough
  // room.
  while (total + capacity > limit) {
    total -= free_buffers.back().capacity;
    free_bytes -= free_buffers.back().capacity;
    free_buffers.pop_back();
  }
  void* mapped =
      ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  buffer fresh{std::unique_ptr<unsigned char[], buffer_unmap>(static_cast<unsigned char*>(mapped),
                                                              buffer_unmap{capacity}),
               capacity};
  // Counted only once the mapping exists, so a throw above leaves the totals right.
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
