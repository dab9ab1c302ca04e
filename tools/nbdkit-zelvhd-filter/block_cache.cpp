#include "block_cache.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "host/io/read_windows.hpp"

namespace {

// Copies up to this size are made with the lock held: shorter than taking it twice more.
constexpr std::uint32_t copy_under_lock = 4096;

}  // namespace

block_cache::block_cache(std::uint64_t size, reader read_below, std::uint32_t block_size,
                         std::size_t slot_count)
    : identity(zel_host::read_windows::new_owner()),
      length(size),
      below(std::move(read_below)),
      block(block_size),
      slots(slot_count) {}

block_cache::~block_cache() { stop_readahead(); }

void block_cache::start_readahead(std::vector<reader> readers, std::size_t blocks_ahead) {
  const std::lock_guard<std::mutex> lock(mutex);
  depth = blocks_ahead;
  ahead_readers = std::move(readers);
  for (const reader& read_ahead : ahead_readers) {
    ahead_threads.emplace_back([this, &read_ahead] { fetch_ahead(read_ahead); });
  }
}

void block_cache::stop_readahead() {
  // The threads leave `ahead_threads` under the lock, where reads look at it to decide
  // whether to queue blocks ahead, and are joined once it is released, for they take it
  // to see that they are to stop.
  std::vector<std::thread> stopped;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    ahead.clear();
    stopped.swap(ahead_threads);
  }
  queued.notify_all();
  for (std::thread& thread : stopped) thread.join();
}

void block_cache::queue_ahead(std::uint64_t index) {
  if (ahead_threads.empty() || stopping || index == 0 || find(index - 1) == nullptr) return;
  for (std::uint64_t next = index + 1; next <= index + depth && next * block < length; ++next) {
    if (find(next) == nullptr && std::find(ahead.begin(), ahead.end(), next) == ahead.end()) {
      ahead.push_back(next);
    }
  }
  queued.notify_all();
}

void block_cache::fetch_ahead(const reader& read_ahead) {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    queued.wait(lock, [this] { return stopping || !ahead.empty(); });
    if (stopping) return;
    const std::uint64_t index = ahead.front();
    ahead.pop_front();
    if (find(index) != nullptr) continue;
    slot* chosen = victim();
    if (chosen == nullptr) continue;
    if (!chosen->bytes) {
      chosen->bytes.reset(new (std::nothrow) unsigned char[block]);
      if (!chosen->bytes) continue;
    }
    const std::uint64_t start = index * block;
    chosen->block = index;
    chosen->status = state::loading;
    chosen->length = static_cast<std::uint32_t>(std::min<std::uint64_t>(block, length - start));
    lock.unlock();
    const int failed = read_ahead(chosen->bytes.get(), chosen->length, start);
    lock.lock();
    chosen->status = failed != 0 ? state::empty : state::ready;
    chosen->fetched_ahead = failed == 0;
    chosen->last_used = ++clock;  // fetched to be read next: not the first to go
    changed.notify_all();
  }
}

int block_cache::read(std::uint64_t offset, void* buffer, std::uint32_t count,
                      std::uint64_t& failed_at) {
  auto* out = static_cast<unsigned char*>(buffer);
  if (count >= block) {
    const int failed = below(out, count, offset);
    if (failed != 0) failed_at = offset;
    return failed;
  }
  while (count > 0) {
    const std::uint64_t index = offset / block;
    const auto in_block = static_cast<std::uint32_t>(offset % block);
    const std::uint32_t piece = std::min(count, block - in_block);
    const int failed = read_in_block(index, in_block, out, piece, failed_at);
    if (failed != 0) return failed;
    out += piece;
    offset += piece;
    count -= piece;
  }
  return 0;
}

int block_cache::read_in_block(std::uint64_t index, std::uint32_t in_block, unsigned char* out,
                               std::uint32_t count, std::uint64_t& failed_at) {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    if (slot* held = find(index)) {
      if (held->status == state::loading) {
        changed.wait(lock);
        continue;
      }
      held->last_used = ++clock;
      if (held->fetched_ahead) {
        held->fetched_ahead = false;
        queue_ahead(index);
      }
      if (count <= copy_under_lock) {
        std::memcpy(out, held->bytes.get() + in_block, count);
        return 0;
      }
      // A long copy runs unlocked; the slot stays put while it has readers.
      ++held->readers;
      lock.unlock();
      std::memcpy(out, held->bytes.get() + in_block, count);
      lock.lock();
      if (--held->readers == 0) changed.notify_all();
      return 0;
    }
    slot* chosen = victim();
    if (chosen == nullptr) {
      changed.wait(lock);
      continue;
    }
    if (!chosen->bytes) {
      chosen->bytes.reset(new (std::nothrow) unsigned char[block]);
      if (!chosen->bytes) {
        failed_at = index * block + in_block;
        return ENOMEM;
      }
    }
    const std::uint64_t start = index * block;
    chosen->block = index;
    chosen->status = state::loading;
    chosen->fetched_ahead = false;
    chosen->length = static_cast<std::uint32_t>(std::min<std::uint64_t>(block, length - start));
    // This read fetches the block itself: a queued fetch of it would be a second read
    // below, made once the block may already have been read and let go.
    ahead.erase(std::remove(ahead.begin(), ahead.end(), index), ahead.end());
    queue_ahead(index);
    lock.unlock();
    const int failed = below(chosen->bytes.get(), chosen->length, start);
    lock.lock();
    chosen->status = failed != 0 ? state::empty : state::ready;
    changed.notify_all();
    if (failed != 0) {
      failed_at = start;
      return failed;
    }
    // The block is ready: the next turn of the loop copies out of it.
  }
}

block_cache::slot* block_cache::find(std::uint64_t index) {
  for (slot& candidate : slots) {
    if (candidate.status != state::empty && candidate.block == index) return &candidate;
  }
  return nullptr;
}

block_cache::slot* block_cache::victim() {
  slot* oldest = nullptr;
  for (slot& candidate : slots) {
    if (candidate.status == state::empty) return &candidate;
    if (candidate.status == state::ready && candidate.readers == 0 &&
        (oldest == nullptr || candidate.last_used < oldest->last_used)) {
      oldest = &candidate;
    }
  }
  return oldest;
}
