#include "host/session/stream_pool.hpp"

#include <utility>

namespace zel_host {

stream_pool::borrowed stream_pool::borrow() {
  {
    const std::lock_guard<std::mutex> lock(free_streams_mutex);
    if (!free_streams.empty()) {
      owned<zel::rwb> stream = std::move(free_streams.back());
      free_streams.pop_back();
      return borrowed(*this, std::move(stream));
    }
    // Room for the new stream's return, so that giving it back cannot fail.
    free_streams.reserve(free_streams.capacity() + 1);
  }
  return borrowed(*this, make());
}

void stream_pool::give_back(owned<zel::rwb> stream) noexcept {
  const std::lock_guard<std::mutex> lock(free_streams_mutex);
  free_streams.push_back(std::move(stream));
}

}  // namespace zel_host
