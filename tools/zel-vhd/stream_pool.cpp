/*
 * Lends out passes by index: borrow() takes one off the free list, or sleeps until a lease's
 * destructor puts one back and wakes a waiter.
 */
#include "stream_pool.hpp"

stream_pool::stream_pool(const opened_images& opened, std::size_t count) {
  for (std::size_t index = 0; index < count; ++index) {
    passes.push_back(opened.disks_again());
    for (const auto& disk : passes.back()) disk->set_unit(1);
    free.push_back(index);
  }
}

stream_pool::lease::~lease() {
  // A lease that was moved from has no pool, so each pass is returned once.
  if (pool != nullptr) pool->give_back(index);
}

stream_pool::lease stream_pool::borrow() {
  std::unique_lock<std::mutex> hold(lock);
  returned.wait(hold, [this] { return !free.empty(); });
  const std::size_t index = free.back();
  free.pop_back();
  return lease(this, index);
}

void stream_pool::give_back(std::size_t index) {
  {
    const std::lock_guard<std::mutex> hold(lock);
    free.push_back(index);
  }
  returned.notify_one();
}
