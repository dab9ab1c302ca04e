// The filter's block cache and its host stream, over a reader that counts and can fail
// its reads below: which reads go below, what is kept, what a failure leaves, and
// readers on many threads.
#include "block_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "backend_stream.hpp"

namespace {

constexpr std::uint32_t block = 4096;

// The data below: byte i is a function of i, so that any range can be checked.
std::uint8_t byte_at(std::uint64_t offset) {
  return static_cast<std::uint8_t>((offset * 7 + offset / 251) & 0xFF);
}

// Records every read below as (offset, count); fails those that `failing` says should.
struct recording_reader {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> reads;
  std::function<int(std::uint64_t offset)> failing = [](std::uint64_t) { return 0; };
  std::chrono::milliseconds delay{0};
  std::function<void(std::uint64_t offset)> before = [](std::uint64_t) {};

  block_cache::reader reader() {
    return [this](void* buffer, std::uint32_t count, std::uint64_t offset) {
      before(offset);
      std::this_thread::sleep_for(delay);
      {
        const std::lock_guard<std::mutex> lock(mutex);
        reads.emplace_back(offset, count);
      }
      if (const int failed = failing(offset)) return failed;
      auto* out = static_cast<std::uint8_t*>(buffer);
      for (std::uint32_t i = 0; i < count; ++i) out[i] = byte_at(offset + i);
      return 0;
    };
  }
  std::size_t count() {
    const std::lock_guard<std::mutex> lock(mutex);
    return reads.size();
  }
};

// Waits until `done` answers true, for 10 s at most, so that a test does not depend on
// how soon the readahead threads are scheduled; answers `done`'s last answer.
bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits until `reader` has been called.
void wait_for_a_read(recording_reader& reader) {
  EXPECT_TRUE(wait_until([&] { return reader.count() > 0; })) << "no read came in 10 s";
}

bool holds_data(const std::vector<std::uint8_t>& bytes, std::uint64_t offset) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != byte_at(offset + i)) return false;
  }
  return true;
}

std::vector<std::uint8_t> read_or_fail(block_cache& cache, std::uint64_t offset,
                                       std::uint32_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::uint64_t failed_at = 0;
  EXPECT_EQ(cache.read(offset, bytes.data(), count, failed_at), 0);
  return bytes;
}

TEST(block_cache, small_reads_go_below_as_whole_aligned_blocks_once) {
  recording_reader below;
  const std::uint64_t size = 3 * block + 1000;  // the last block is short
  block_cache cache(size, below.reader(), block, 4);
  // Sector-sized and 4-byte reads all over, one across a boundary, one in the last block.
  EXPECT_TRUE(holds_data(read_or_fail(cache, 100, 4), 100));
  EXPECT_TRUE(holds_data(read_or_fail(cache, 512, 512), 512));
  EXPECT_TRUE(holds_data(read_or_fail(cache, block - 300, 600), block - 300));
  EXPECT_TRUE(holds_data(read_or_fail(cache, 3 * block + 996, 4), 3 * block + 996));
  EXPECT_TRUE(holds_data(read_or_fail(cache, 2, 4), 2));
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> expected{
      {0, block}, {block, block}, {3 * block, 1000}};
  EXPECT_EQ(below.reads, expected);
}

TEST(block_cache, a_read_of_a_block_or_more_goes_below_in_one_call_and_keeps_nothing) {
  recording_reader below;
  block_cache cache(16 * block, below.reader(), block, 4);
  EXPECT_TRUE(holds_data(read_or_fail(cache, 100, 3 * block), 100));
  EXPECT_TRUE(holds_data(read_or_fail(cache, 200, 8), 200));
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> expected{{100, 3 * block}, {0, block}};
  EXPECT_EQ(below.reads, expected);
}

TEST(block_cache, the_least_recently_used_block_goes_first) {
  recording_reader below;
  block_cache cache(16 * block, below.reader(), block, 2);
  read_or_fail(cache, 0, 8);          // holds 0
  read_or_fail(cache, block, 8);      // holds 0 1
  read_or_fail(cache, 0, 8);          // 0 is now the more recent
  read_or_fail(cache, 2 * block, 8);  // holds 0 2: 1 went
  read_or_fail(cache, 0, 8);
  EXPECT_EQ(below.count(), 3u);
  read_or_fail(cache, block, 8);  // read again
  EXPECT_EQ(below.count(), 4u);
  EXPECT_EQ(below.reads.back().first, block);
}

TEST(block_cache, a_failure_below_gives_its_errno_and_the_start_of_the_read_and_is_not_kept) {
  recording_reader below;
  int failures_left = 1;
  below.failing = [&](std::uint64_t offset) {
    return offset == block && failures_left-- > 0 ? ENOSPC : 0;
  };
  block_cache cache(8 * block, below.reader(), block, 4);
  std::vector<std::uint8_t> bytes(600);
  std::uint64_t failed_at = 0;
  EXPECT_EQ(cache.read(block - 300, bytes.data(), 600, failed_at), ENOSPC);
  EXPECT_EQ(failed_at, block);
  // The same read again goes below again, and now succeeds.
  EXPECT_EQ(cache.read(block - 300, bytes.data(), 600, failed_at), 0);
  EXPECT_TRUE(holds_data(bytes, block - 300));
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> expected{
      {0, block}, {block, block}, {block, block}};
  EXPECT_EQ(below.reads, expected);
}

TEST(block_cache, readers_of_a_block_being_read_wait_for_it_instead_of_reading_it_again) {
  recording_reader below;
  below.delay = std::chrono::milliseconds(100);
  block_cache cache(8 * block, below.reader(), block, 4);
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int thread = 0; thread < 8; ++thread) {
    threads.emplace_back([&, thread] {
      std::vector<std::uint8_t> bytes(512);
      std::uint64_t failed_at = 0;
      const std::uint64_t offset = 512 * static_cast<std::uint64_t>(thread);
      if (cache.read(offset, bytes.data(), 512, failed_at) == 0 && holds_data(bytes, offset)) {
        ++right;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(right.load(), 8);
  EXPECT_EQ(below.count(), 1u);
}

TEST(block_cache, many_threads_reading_all_over_get_the_right_bytes) {
  recording_reader below;
  const std::uint64_t size = 64 * block + 123;
  block_cache cache(size, below.reader(), block, 5);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 8; ++thread) {
    threads.emplace_back([&, thread] {
      std::mt19937_64 random(static_cast<std::uint64_t>(thread));
      std::vector<std::uint8_t> bytes;
      for (int read = 0; read < 3000; ++read) {
        // Table entries, sectors and reads of up to two blocks, which copy unlocked.
        const std::uint32_t count = read % 3 == 0   ? 4
                                    : read % 3 == 1 ? 512
                                                    : 1 + random() % (2 * block);
        const std::uint64_t offset = random() % (size - count + 1);
        bytes.assign(count, 0);
        std::uint64_t failed_at = 0;
        if (cache.read(offset, bytes.data(), count, failed_at) != 0 || !holds_data(bytes, offset)) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // A read below shorter than a block is of the last block, which is short; the others
  // are whole blocks or the reads of a block or more that bypass the cache.
  for (const auto& [offset, count] : below.reads) {
    if (count < block) {
      EXPECT_EQ(offset, size - size % block);
    }
  }
}

TEST(block_cache, an_in_order_read_has_the_readahead_readers_fetch_the_next_blocks) {
  recording_reader below;
  recording_reader ahead;
  // The read of block 1, the first that shows an order, waits for a fetch ahead: the
  // blocks after it are queued before it goes below.
  below.before = [&](std::uint64_t offset) {
    if (offset == block) wait_for_a_read(ahead);
  };
  block_cache cache(32 * block, below.reader(), block, 8);
  cache.start_readahead({ahead.reader(), ahead.reader()}, 3);
  for (std::uint64_t offset = 0; offset < 32 * block; offset += 512) {
    ASSERT_TRUE(holds_data(read_or_fail(cache, offset, 512), offset)) << offset;
  }
  cache.stop_readahead();
  // Every block once, either below or ahead; blocks 0 and 1 from below (a read of block
  // 0 shows no order yet), one of 2 to 4 ahead.
  std::set<std::uint64_t> fetched;
  for (const auto& read : below.reads) EXPECT_TRUE(fetched.insert(read.first).second);
  for (const auto& read : ahead.reads) EXPECT_TRUE(fetched.insert(read.first).second);
  EXPECT_EQ(fetched.size(), 32u);
  EXPECT_EQ(below.reads.at(0).first, 0u);
  EXPECT_EQ(below.reads.at(1).first, block);
  ASSERT_GE(ahead.count(), 1u);
  EXPECT_GE(ahead.reads.at(0).first, 2u * block);
  EXPECT_LE(ahead.reads.at(0).first, 4u * block);
}

TEST(block_cache, a_queued_block_that_a_read_fetched_itself_is_not_fetched_again_ahead) {
  recording_reader below;
  recording_reader ahead;
  // The readahead thread is held in its first fetch (block 2) while the reads go on past
  // the blocks queued behind it, as on a machine too busy to schedule it.
  std::mutex gate;
  std::unique_lock<std::mutex> held(gate);
  std::atomic<bool> taken{false};
  ahead.before = [&](std::uint64_t offset) {
    if (offset == 2 * block) {
      taken = true;
      const std::lock_guard<std::mutex> wait(gate);
    }
  };
  block_cache cache(16 * block, below.reader(), block, 3);
  cache.start_readahead({ahead.reader()}, 3);
  read_or_fail(cache, 0, 8);
  read_or_fail(cache, block, 8);  // in order: 2, 3 and 4 are queued, 2 is taken
  ASSERT_TRUE(wait_until([&] { return taken.load(); }));
  // 3, 4 and 5 are read here, and 3 is let go again for 5 in the three slots.
  for (const std::uint64_t index : {3u, 4u, 5u}) read_or_fail(cache, index * block, 8);
  held.unlock();
  // What is still queued is after 5: the readahead thread fetches 6, 7 and 8.
  ASSERT_TRUE(wait_until([&] { return ahead.count() >= 4; })) << ahead.count();
  cache.stop_readahead();
  std::set<std::uint64_t> fetched_ahead;
  for (const auto& read : ahead.reads) fetched_ahead.insert(read.first / block);
  EXPECT_EQ(fetched_ahead, (std::set<std::uint64_t>{2, 6, 7, 8}));
  EXPECT_EQ(ahead.count(), fetched_ahead.size());
  EXPECT_EQ(below.count(), 5u);  // 0, 1, 3, 4 and 5
}

TEST(block_cache, reads_out_of_order_fetch_nothing_ahead) {
  recording_reader below;
  recording_reader ahead;
  block_cache cache(64 * block, below.reader(), block, 16);
  cache.start_readahead({ahead.reader()}, 3);
  // Jumps, and a step back (18 then 17), whose neighbour is held but is not before it.
  const std::vector<std::uint64_t> jumps{40, 3, 18, 17, 9, 60, 0, 33};
  for (const std::uint64_t index : jumps) read_or_fail(cache, index * block + 100, 4);
  // Then one read in order, of 61 after 60, which queues 62 and 63 (the last block).
  // The single readahead thread takes the queue in order, so once it has fetched two
  // blocks it has fetched whatever the jumps queued first: nothing, if they queued none.
  read_or_fail(cache, 61 * block + 100, 4);
  ASSERT_TRUE(wait_until([&] { return ahead.count() >= 2; })) << ahead.count();
  cache.stop_readahead();
  EXPECT_EQ(below.count(), jumps.size() + 1);
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> fetched_ahead{{62 * block, block},
                                                                           {63 * block, block}};
  EXPECT_EQ(ahead.reads, fetched_ahead);
}

TEST(block_cache, a_block_that_fails_to_be_fetched_ahead_is_fetched_again_by_its_reader) {
  recording_reader below;
  recording_reader ahead;
  ahead.failing = [](std::uint64_t) { return EIO; };
  below.before = [&](std::uint64_t offset) {
    if (offset == block) wait_for_a_read(ahead);  // one fetch ahead fails first
  };
  block_cache cache(16 * block, below.reader(), block, 8);
  cache.start_readahead({ahead.reader()}, 2);
  for (std::uint64_t offset = 0; offset < 16 * block; offset += 4096) {
    ASSERT_TRUE(holds_data(read_or_fail(cache, offset + 8, 512), offset + 8)) << offset;
  }
  cache.stop_readahead();
  EXPECT_EQ(below.count(), 16u);  // each block, from below, once
  EXPECT_GT(ahead.count(), 0u);
}

// The filter stops the readahead when a connection is finalized, while requests of it
// may still be running: those reads go on, with the right bytes, and once the stop
// returns nothing more is fetched ahead. (ThreadSanitizer checks that the stop and the
// reads share no state unlocked.)
TEST(block_cache, reads_go_on_while_the_readahead_stops_and_after) {
  recording_reader below;
  recording_reader ahead;
  const std::uint64_t size = 64 * block;
  block_cache cache(size, below.reader(), block, 8);
  cache.start_readahead({ahead.reader(), ahead.reader()}, 3);
  std::atomic<bool> stopped{false};
  std::atomic<int> reads_after_stop{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int thread = 0; thread < 4; ++thread) {
    readers.emplace_back([&, thread] {
      // In order, from a different block each, so that the reads keep queueing blocks
      // ahead until the stop, and go on missing after it.
      std::vector<std::uint8_t> bytes(512);
      for (std::uint64_t offset = static_cast<std::uint64_t>(thread) * 16 * block;
           reads_after_stop.load() < 400; offset = (offset + 512) % size) {
        std::uint64_t failed_at = 0;
        if (cache.read(offset, bytes.data(), 512, failed_at) != 0 || !holds_data(bytes, offset)) {
          ++wrong;
        }
        if (stopped.load()) ++reads_after_stop;
      }
    });
  }
  EXPECT_TRUE(wait_until([&] { return ahead.count() >= 8; }));
  cache.stop_readahead();
  const std::size_t fetched_ahead = ahead.count();
  stopped = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(ahead.count(), fetched_ahead);
}

TEST(backend_stream, a_failure_below_is_recorded_with_its_errno_and_a_range_past_the_end_is_not) {
  recording_reader below;
  below.failing = [](std::uint64_t offset) { return offset == 2 * block ? ESHUTDOWN : 0; };
  auto cache = std::make_shared<block_cache>(4 * block, below.reader(), block, 2);
  zel_host::read_failure_log log;
  zel_host::owned<backend_stream> stream = backend_stream::open(cache, "the disk", &log);
  EXPECT_STREQ(stream->origin(), "the disk");
  EXPECT_EQ(stream->size(), 4u * block);
  unsigned char sector[512];
  zel_host::forget_read_failure();
  EXPECT_FALSE(stream->read(4 * block - 100, sector, 512));  // past the end
  EXPECT_FALSE(zel_host::last_read_failure().has_value());
  EXPECT_EQ(below.count(), 0u);
  // In 512-byte units: sector 17 lies in block 2.
  stream->set_unit(512);
  EXPECT_FALSE(stream->read(17, sector, 1));
  const std::optional<zel_host::read_failure> failure = zel_host::last_read_failure();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(zel_host::describe(*failure),
            "reading 'the disk' failed at byte 8192: " + std::string(std::strerror(ESHUTDOWN)));
  ASSERT_TRUE(log.failure_of("the disk").has_value());
  EXPECT_EQ(log.failure_of("the disk")->error_number, ESHUTDOWN);
  EXPECT_TRUE(stream->read(1, sector, 1));
  EXPECT_EQ(sector[0], byte_at(512));
}

}  // namespace
