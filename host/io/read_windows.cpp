/*
 * Builds a thread's set of windows on first use, carving one page-aligned allocation into the
 * windows and then the bounce buffer, and numbers the streams that own windows.
 */
#include "host/io/read_windows.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

namespace zel_host {

namespace {

std::atomic<std::uint64_t> next_owner{1};  // 0 marks an unused window

}  // namespace

std::uint64_t read_windows::new_owner() {
  // Relaxed order is enough: ids need only differ, which the atomic increment ensures by itself.
  return next_owner.fetch_add(1, std::memory_order_relaxed);
}

// 5 * 65536 + 4096 = 331776 bytes; the bounce buffer starts at 262144.
read_windows::read_windows()
    : storage(static_cast<unsigned char*>(std::aligned_alloc(
          io_tuning::page_size, (count + 1) * window_size + io_tuning::page_size))),
      bounce_bytes(storage + count * window_size) {
  if (storage == nullptr) throw std::bad_alloc();
  for (int index = 0; index < count; ++index) {
    windows[index].bytes = storage + index * window_size;
  }
}

read_windows::~read_windows() { std::free(storage); }

read_windows* read_windows::of_thread(std::unique_ptr<read_windows>& slot) noexcept {
  if (!slot) {
    try {
      slot.reset(new read_windows());
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return slot.get();
}

}  // namespace zel_host
