/*
 * Lends streams from a free list under a mutex and opens another when the list is empty; returned
 * streams go back on it for reuse.
 */
#include "stream_pool.hpp"

#include <utility>

stream_pool::stream_pool(const served_disks& disks, std::size_t disk) : disks(disks), served(disk) {
  free_streams.push_back(disks.open_stream(served));
}

stream_pool::borrowed stream_pool::borrow() {
  {
    const std::lock_guard<std::mutex> lock(free_streams_mutex);
    if (!free_streams.empty()) {
      zel_host::owned<zel::rwb> stream = std::move(free_streams.back());
      free_streams.pop_back();
      return borrowed(*this, std::move(stream));
    }
    // Room for the new stream's return, so that giving it back cannot fail.
    free_streams.reserve(free_streams.capacity() + 1);
  }
  // Opened with the mutex released, so other requests can still borrow and give back meanwhile.
  return borrowed(*this, disks.open_stream(served));
}

void stream_pool::give_back(zel_host::owned<zel::rwb> stream) noexcept {
  const std::lock_guard<std::mutex> lock(free_streams_mutex);
  free_streams.push_back(std::move(stream));
}
