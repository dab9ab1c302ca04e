// The read-ahead cache over an in-memory source whose fetches the tests delay, hold and
// fail, read by real threads: the bytes that reads get, what is fetched and when, the
// window, the memory bound, which pieces go first, failures, lanes and closing.
#include "host/io/remote/readahead_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "memory_source.hpp"

namespace {

using zel_host::byte_range;
using zel_host::range_failure;
using zel_host::readahead_cache;
using zel_host::readahead_settings;
using zel_host::readahead_statistics;
using zel_test::byte_at;
using zel_test::gate;
using zel_test::holds_object;
using zel_test::memory_source;
using zel_test::source_behaviour;
using zel_test::source_log;

constexpr std::uint64_t kib = 1024;

// Small pieces, so that tests move through many of them quickly.
readahead_settings small_settings() {
  readahead_settings settings;
  settings.smallest_fetch = 4 * kib;
  settings.largest_fetch = 64 * kib;
  settings.largest_window = 256 * kib;
  settings.memory_bound = 512 * kib;
  return settings;
}

// Fetches of one size, 4 KiB, and a window of `window_pieces` of them.
readahead_settings fixed_pieces(std::uint64_t window_pieces, std::uint64_t memory_pieces) {
  readahead_settings settings;
  settings.smallest_fetch = settings.largest_fetch = 4 * kib;
  settings.largest_window = window_pieces * 4 * kib;
  settings.memory_bound = memory_pieces * 4 * kib;
  return settings;
}

struct tested_cache {
  std::shared_ptr<source_log> log = std::make_shared<source_log>();
  std::unique_ptr<readahead_cache> cache;

  tested_cache(source_behaviour behaviour, readahead_settings settings)
      : cache(std::make_unique<readahead_cache>(
            std::make_unique<memory_source>(std::move(behaviour), log), settings)) {}

  // Reads [offset, offset + count) and answers whether the read succeeded with the
  // object's bytes.
  bool reads_right(std::uint64_t offset, std::uint64_t count) {
    std::vector<unsigned char> bytes(count);
    std::uint64_t failed_at = 0;
    range_failure failure;
    return cache->read(offset, bytes.data(), count, failed_at, failure) == 0 &&
           holds_object(bytes.data(), count, offset);
  }

  readahead_statistics statistics() const { return cache->statistics(); }

  // Waits up to 10 s for `done` to answer true of the cache's statistics.
  bool eventually(const std::function<bool(const readahead_statistics&)>& done) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done(cache->statistics())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

source_behaviour object_of(std::uint64_t size, std::size_t lanes) {
  source_behaviour behaviour;
  behaviour.size = size;
  behaviour.lanes = lanes;
  return behaviour;
}

std::function<void(std::uint64_t, std::uint64_t)> delay_of(std::chrono::microseconds delay) {
  return [delay](std::uint64_t, std::uint64_t) { std::this_thread::sleep_for(delay); };
}

// Whether no byte was fetched twice.
::testing::AssertionResult fetched_once(const std::vector<source_log::fetch>& fetches) {
  std::vector<source_log::fetch> sorted = fetches;
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.offset < b.offset; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1].offset + sorted[i - 1].count > sorted[i].offset) {
      return ::testing::AssertionFailure() << "fetched twice from byte " << sorted[i].offset;
    }
  }
  return ::testing::AssertionSuccess();
}

std::uint64_t bytes_in(const std::vector<source_log::fetch>& fetches) {
  std::uint64_t total = 0;
  for (const source_log::fetch& made : fetches) total += made.count;
  return total;
}

// --- Bytes right, under many readers -------------------------------------------------

TEST(readahead_cache, every_byte_is_right_under_many_readers_within_the_memory_bound) {
  const std::uint64_t size = 3 * kib * kib + 123;
  // A plan like a dynamic image's: a table, then blocks of 64 KiB + 512 in an order of
  // their own, with what lies between them left out.
  std::vector<byte_range> blocks;
  for (std::uint64_t at = 8 * kib; at + 66 * kib <= size; at += 66 * kib) {
    blocks.push_back({at, 64 * kib + 512});
  }
  std::shuffle(blocks.begin(), blocks.end(), std::mt19937_64(7));
  blocks.insert(blocks.begin(), {{size - 512, 512}, {0, 4 * kib}});
  readahead_settings tight = small_settings();
  tight.memory_bound = tight.largest_window = 2 * tight.largest_fetch;
  readahead_settings none = small_settings();
  none.largest_window = 0;
  struct scenario {
    std::string name;
    readahead_settings settings;
    std::vector<byte_range> plan;  // none: sequential
  };
  const std::vector<scenario> scenarios{
      {"sequential", small_settings(), {}},
      {"a plan of blocks", small_settings(), blocks},
      {"room for two largest fetches", tight, blocks},
      {"no read-ahead", none, {}},
  };
  for (const scenario& tried : scenarios) {
    SCOPED_TRACE(tried.name);
    source_behaviour behaviour = object_of(size, 4);
    std::atomic<std::uint64_t> fetch_number{0};
    behaviour.before_fetch = [&fetch_number](std::uint64_t, std::uint64_t) {
      std::this_thread::sleep_for(std::chrono::microseconds(fetch_number++ % 3 * 100));
    };
    tested_cache tested(behaviour, tried.settings);
    if (!tried.plan.empty()) tested.cache->set_plan(tried.plan);
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int reader = 0; reader < 8; ++reader) {
      readers.emplace_back([&, reader] {
        std::mt19937_64 random(static_cast<std::uint64_t>(reader));
        // Half the readers go through a region of their own in order, half read anywhere;
        // table entries, sectors, and reads of up to three largest fetches.
        std::uint64_t next = size / 8 * static_cast<std::uint64_t>(reader);
        for (int read = 0; read < 200; ++read) {
          const std::uint64_t count = read % 3 == 0   ? 4
                                      : read % 3 == 1 ? 512
                                                      : 1 + random() % (3 * 64 * kib);
          std::uint64_t offset = reader % 2 == 0 ? next : random() % size;
          offset = std::min(offset, size - count);
          next = offset + count;
          if (!tested.reads_right(offset, count)) ++wrong;
        }
      });
    }
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(tested.statistics().peak_bytes_held, tried.settings.memory_bound);
    EXPECT_GT(tested.statistics().peak_bytes_held, 0u);
  }
}

TEST(readahead_cache, a_read_larger_than_the_memory_bound_is_right_and_fetched_at_once) {
  source_behaviour behaviour = object_of(2 * kib * kib, 4);
  behaviour.before_fetch = delay_of(std::chrono::microseconds(500));
  readahead_settings settings = small_settings();
  settings.largest_fetch = 16 * kib;
  settings.largest_window = 32 * kib;
  settings.memory_bound = 64 * kib;
  tested_cache tested(behaviour, settings);
  EXPECT_TRUE(tested.reads_right(1000, kib * kib));
  EXPECT_LE(tested.statistics().peak_bytes_held, 64 * kib);
  EXPECT_GT(tested.log->most_in_flight, 1u);  // its pieces fetched on several lanes at once
  const std::vector<source_log::fetch> fetches = tested.log->fetches_now();
  EXPECT_TRUE(fetched_once(fetches));
  EXPECT_EQ(bytes_in(fetches), kib * kib + 4 * kib);  // from 0 to the end of its last piece
}

// --- What a read fetches itself ------------------------------------------------------

TEST(readahead_cache, a_read_fetches_a_piece_from_a_multiple_of_the_smallest_fetch_once) {
  struct case_ {
    std::string name;
    std::uint64_t size;
    std::vector<byte_range> plan;
    std::vector<byte_range> reads;
    std::vector<byte_range> fetches;  // expected, in order
  };
  const std::uint64_t piece = 4 * kib;
  const std::vector<case_> cases{
      // Table entries, sectors, one across a piece's end, one in the short last piece.
      {"sequential",
       3 * piece + 1000,
       {},
       {{100, 4}, {512, 512}, {piece - 300, 600}, {3 * piece + 996, 4}, {2, 4}},
       {{0, piece}, {piece, piece}, {3 * piece, 1000}}},
      // Within the plan's range or the gap that holds the byte: pieces never straddle.
      {"a plan",
       4 * piece,
       {{1000, 3000}},
       {{500, 4}, {2000, 4}, {5000, 4}, {3999, 2}},
       {{0, 1000}, {1000, 3000}, {piece, piece}, {4000, piece - 4000}}},
  };
  for (const case_& tried : cases) {
    SCOPED_TRACE(tried.name);
    readahead_settings settings = fixed_pieces(0, 16);  // no read-ahead
    tested_cache tested(object_of(tried.size, 1), settings);
    if (!tried.plan.empty()) tested.cache->set_plan(tried.plan);
    for (const byte_range& read : tried.reads) {
      EXPECT_TRUE(tested.reads_right(read.offset, read.length)) << read.offset;
    }
    const std::vector<source_log::fetch> fetches = tested.log->fetches_now();
    ASSERT_EQ(fetches.size(), tried.fetches.size());
    for (std::size_t i = 0; i < fetches.size(); ++i) {
      EXPECT_EQ(fetches[i].offset, tried.fetches[i].offset) << i;
      EXPECT_EQ(fetches[i].count, tried.fetches[i].length) << i;
    }
  }
}

TEST(readahead_cache, readers_of_a_piece_being_fetched_wait_for_it_instead_of_fetching_again) {
  source_behaviour behaviour = object_of(64 * kib, 2);
  gate held;
  behaviour.before_fetch = [&held](std::uint64_t, std::uint64_t) { held.pass(); };
  tested_cache tested(behaviour, fixed_pieces(0, 16));
  std::atomic<int> right{0};
  std::vector<std::thread> readers;
  for (std::uint64_t reader = 0; reader < 8; ++reader) {
    readers.emplace_back([&, reader] {
      if (tested.reads_right(512 * reader, 512)) ++right;
    });
  }
  ASSERT_TRUE(tested.eventually([](const auto& now) { return now.reads_that_waited == 8; }));
  held.open();
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(right.load(), 8);
  EXPECT_EQ(tested.log->fetches_now().size(), 1u);
}

TEST(readahead_cache, reads_out_of_order_fetch_nothing_ahead) {
  const std::uint64_t piece = 4 * kib;
  tested_cache tested(object_of(1024 * piece, 2), fixed_pieces(8, 64));
  // Each far from every other read and none after the one before within reach.
  for (const std::uint64_t index : {900u, 300u, 700u, 100u, 500u, 40u}) {
    EXPECT_TRUE(tested.reads_right(index * piece + 100, 4));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // time for wrong fetches
  EXPECT_EQ(tested.log->fetches_now().size(), 6u);
  EXPECT_EQ(tested.statistics().bytes_fetched, 6 * piece);
}

// --- Read-ahead and its window -------------------------------------------------------

TEST(readahead_cache, the_window_grows_while_reads_wait_and_shrinks_when_they_do_not) {
  // Each fetch takes a round trip of 10 ms, however long; 4 readers take requests of
  // 16 KiB in turn from one counter, as a copy does.
  source_behaviour behaviour = object_of(24 * kib * kib, 4);
  behaviour.before_fetch = delay_of(std::chrono::milliseconds(10));
  readahead_settings settings;
  settings.smallest_fetch = 16 * kib;
  settings.largest_fetch = 256 * kib;
  settings.largest_window = 1024 * kib;
  settings.memory_bound = 2048 * kib;
  tested_cache tested(behaviour, settings);
  ASSERT_TRUE(tested.eventually([](const auto& now) { return now.lanes_open == 4; }));
  const std::uint64_t request = 16 * kib;
  const std::uint64_t fast_part = 16 * kib * kib;
  std::atomic<std::uint64_t> next{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int reader = 0; reader < 4; ++reader) {
    readers.emplace_back([&] {
      for (std::uint64_t at; (at = next.fetch_add(request)) < fast_part;) {
        if (!tested.reads_right(at, request)) ++wrong;
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  const readahead_statistics fast = tested.statistics();
  EXPECT_EQ(fast.widest_window, settings.largest_window);
  EXPECT_EQ(fast.window, settings.largest_window);
  std::vector<source_log::fetch> fetches = tested.log->fetches_now();
  ASSERT_FALSE(fetches.empty());
  EXPECT_EQ(fetches.front().count, settings.smallest_fetch);
  std::uint64_t largest = 0;
  for (const source_log::fetch& made : fetches) largest = std::max(largest, made.count);
  EXPECT_EQ(largest, settings.largest_window / 4);  // the window shared by the 4 lanes
  EXPECT_EQ(tested.log->most_in_flight, 4u);

  // One slow reader now, far behind what the link could bring: no read waits, and the
  // window comes down.
  for (std::uint64_t at = fast_part; at < fast_part + 4 * kib * kib; at += request) {
    ASSERT_TRUE(tested.reads_right(at, request)) << at;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_LE(tested.statistics().window, settings.largest_window / 2);
  EXPECT_GE(tested.statistics().window, 4 * settings.smallest_fetch);
  EXPECT_LE(tested.statistics().peak_bytes_held, settings.memory_bound);
  // No byte fetched twice, none past what was read and one window.
  fetches = tested.log->fetches_now();
  const std::uint64_t read_to = fast_part + 4 * kib * kib;
  EXPECT_TRUE(fetched_once(fetches));
  EXPECT_LE(bytes_in(fetches), read_to + settings.largest_window);
}

TEST(readahead_cache, a_window_read_as_its_pieces_come_keeps_its_width) {
  // Fetches of 50 ms each on one lane. A reader that waits grows the window to its
  // largest; one that then reads each piece as soon as it is fetched, without waiting
  // and without letting it sit, shows the window is what the link needs: it stays.
  const std::uint64_t piece = 4 * kib;
  source_behaviour behaviour = object_of(256 * piece, 1);
  behaviour.before_fetch = delay_of(std::chrono::milliseconds(50));
  tested_cache tested(behaviour, fixed_pieces(16, 32));
  std::uint64_t next = 0;
  while (tested.statistics().window < 16 * piece && next < 64) {
    ASSERT_TRUE(tested.reads_right(next++ * piece, piece));
  }
  ASSERT_EQ(tested.statistics().window, 16 * piece);
  for (const std::uint64_t last = next + 24; next < last; ++next) {
    // Pieces arrive in order on the one lane: once the fetches passed this piece, it is
    // held.
    ASSERT_TRUE(tested.eventually([&](const auto& now) { return now.fetches >= next + 1; }));
    ASSERT_TRUE(tested.reads_right(next * piece, piece));
  }
  EXPECT_EQ(tested.statistics().window, 16 * piece);
}

TEST(readahead_cache, read_ahead_follows_the_plan_from_range_to_range) {
  const std::uint64_t piece = 4 * kib;
  // Ranges of 3 pieces, read in an order of their own; the window is 4 pieces.
  const std::vector<std::uint64_t> firsts{20, 5, 40, 0, 30};
  std::vector<byte_range> plan;
  for (const std::uint64_t first : firsts) plan.push_back({first * piece, 3 * piece});
  tested_cache tested(object_of(64 * piece, 2), fixed_pieces(4, 32));
  tested.cache->set_plan(plan);
  for (std::size_t range = 0; range < plan.size(); ++range) {
    for (std::uint64_t at = plan[range].offset; at < plan[range].offset + plan[range].length;
         at += kib) {
      ASSERT_TRUE(tested.reads_right(at, kib)) << at;
    }
    if (range + 1 == plan.size()) break;
    // Before the reader gets there, the next range is being fetched.
    const byte_range next = plan[range + 1];
    EXPECT_TRUE(tested.log->wait_until([&] {
      return std::any_of(tested.log->fetches.begin(), tested.log->fetches.end(),
                         [&](const source_log::fetch& made) { return made.offset == next.offset; });
    })) << "range "
        << range + 1;
  }
  // Nothing outside the plan, nothing twice, and each fetch within one range.
  const std::vector<source_log::fetch> fetches = tested.log->fetches_now();
  EXPECT_TRUE(fetched_once(fetches));
  EXPECT_EQ(bytes_in(fetches), 5 * 3 * piece);
  for (const source_log::fetch& made : fetches) {
    EXPECT_TRUE(std::any_of(plan.begin(), plan.end(), [&](const byte_range& range) {
      return range.offset <= made.offset && made.offset + made.count <= range.offset + range.length;
    })) << made.offset;
  }
}

// --- Which pieces go first -------------------------------------------------------------

// Reads pieces 0 and 1 in order and waits until the 4 pieces after them have been
// fetched ahead (the window is 4 pieces).
void read_two_pieces_and_wait_for_four_ahead(tested_cache& tested) {
  const std::uint64_t piece = 4 * kib;
  ASSERT_TRUE(tested.reads_right(0, piece));
  ASSERT_TRUE(tested.reads_right(piece, piece));
  ASSERT_TRUE(tested.eventually([](const auto& now) { return now.fetches == 6; }));
}

TEST(readahead_cache, pieces_already_read_go_before_pieces_fetched_ahead_and_not_read) {
  const std::uint64_t piece = 4 * kib;
  tested_cache tested(object_of(1024 * piece, 2), fixed_pieces(4, 7));
  read_two_pieces_and_wait_for_four_ahead(tested);
  // Three reads far away need room for three pieces in a memory of 7: pieces 0 and 1,
  // read, go; 2 to 5, not read yet, stay.
  for (const std::uint64_t far : {300u, 600u, 900u}) {
    ASSERT_TRUE(tested.reads_right(far * piece, 8));
  }
  for (std::uint64_t index = 2; index <= 5; ++index) {
    ASSERT_TRUE(tested.reads_right(index * piece, piece));
    EXPECT_EQ(tested.log->fetches_of(index * piece), 1u) << index;
  }
  ASSERT_TRUE(tested.reads_right(0, 8));
  EXPECT_EQ(tested.log->fetches_of(0), 2u);
  EXPECT_LE(tested.statistics().peak_bytes_held, 7 * piece);
}

TEST(readahead_cache, with_only_unread_pieces_held_the_one_furthest_along_the_plan_goes) {
  const std::uint64_t piece = 4 * kib;
  // A memory of 4 pieces, all of it taken by the 4 fetched ahead once 0 and 1 made room.
  tested_cache tested(object_of(1024 * piece, 2), fixed_pieces(4, 4));
  read_two_pieces_and_wait_for_four_ahead(tested);
  ASSERT_TRUE(tested.reads_right(600 * piece, 8));  // takes the room of piece 5
  for (std::uint64_t index = 2; index <= 4; ++index) {
    ASSERT_TRUE(tested.reads_right(index * piece, piece));
    EXPECT_EQ(tested.log->fetches_of(index * piece), 1u) << index;
  }
  ASSERT_TRUE(tested.reads_right(5 * piece, piece));
  EXPECT_EQ(tested.log->fetches_of(5 * piece), 2u);
  EXPECT_LE(tested.statistics().peak_bytes_held, 4 * piece);
}

TEST(readahead_cache, fetches_ahead_wait_for_room_rather_than_let_go_of_pieces_not_read_whole) {
  const std::uint64_t piece = 4 * kib;
  tested_cache tested(object_of(1024 * piece, 2), fixed_pieces(4, 4));
  read_two_pieces_and_wait_for_four_ahead(tested);
  // The window moves on by 8 bytes and wants piece 6, but 2 is only partly read and 3 to
  // 5 not at all: read-ahead waits until piece 2 has been read whole.
  ASSERT_TRUE(tested.reads_right(2 * piece, 8));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // time for a wrong fetch
  for (std::uint64_t index = 2; index <= 5; ++index) {
    ASSERT_TRUE(tested.reads_right(index * piece, piece));
    EXPECT_EQ(tested.log->fetches_of(index * piece), 1u) << index;
  }
}

TEST(readahead_cache, a_stream_left_behind_does_not_keep_the_next_from_reading_ahead) {
  const std::uint64_t piece = 4 * kib;
  // All the memory is taken by the 4 pieces fetched ahead of the first stream.
  tested_cache tested(object_of(1024 * piece, 2), fixed_pieces(4, 4));
  read_two_pieces_and_wait_for_four_ahead(tested);
  // The reader moves on to piece 500 and reads in order from there: its stream fetches
  // ahead in the room of the first stream's pieces, which are not read any more.
  ASSERT_TRUE(tested.reads_right(500 * piece, piece));
  ASSERT_TRUE(tested.reads_right(501 * piece, piece));
  EXPECT_TRUE(tested.log->wait_until([&] {
    return std::any_of(tested.log->fetches.begin(), tested.log->fetches.end(),
                       [&](const source_log::fetch& made) { return made.offset == 505 * piece; });
  }));
  for (std::uint64_t index = 502; index <= 505; ++index) {
    ASSERT_TRUE(tested.reads_right(index * piece, piece));
    EXPECT_EQ(tested.log->fetches_of(index * piece), 1u) << index;
  }
}

// --- Failures --------------------------------------------------------------------------

TEST(readahead_cache, a_failed_fetch_fails_only_the_reads_waiting_for_it_and_is_not_kept) {
  const std::uint64_t piece = 4 * kib;
  source_behaviour behaviour = object_of(16 * piece, 2);
  gate held;
  std::atomic<int> failures_left{1};
  behaviour.before_fetch = [&](std::uint64_t offset, std::uint64_t) {
    if (offset == piece && failures_left.load() > 0) held.pass();
  };
  behaviour.failing = [&](std::uint64_t offset, std::uint64_t) -> std::optional<range_failure> {
    if (offset != piece || failures_left-- <= 0) return std::nullopt;
    return range_failure{ENOSPC, "the disk below is full"};
  };
  tested_cache tested(behaviour, fixed_pieces(0, 16));
  ASSERT_TRUE(tested.reads_right(0, piece));  // piece 0 held before the failure
  // Six reads need piece 1, one of them from 300 bytes before it.
  struct outcome {
    int error = 0;
    std::uint64_t failed_at = 0;
    range_failure failure;
    bool start_right = false;
  };
  std::vector<outcome> outcomes(6);
  auto offset_of = [piece](std::size_t reader) {
    return reader == 0 ? piece - 300 : piece + 512 * reader;
  };
  std::vector<std::thread> readers;
  for (std::size_t reader = 0; reader < outcomes.size(); ++reader) {
    readers.emplace_back([&, reader] {
      const std::uint64_t offset = offset_of(reader);
      std::vector<unsigned char> bytes(600);
      outcome& got = outcomes[reader];
      got.error =
          tested.cache->read(offset, bytes.data(), bytes.size(), got.failed_at, got.failure);
      got.start_right = holds_object(bytes.data(), 300, offset);
    });
  }
  ASSERT_TRUE(tested.eventually([](const auto& now) { return now.reads_that_waited == 7; }));
  // While they wait, a read of another piece goes by on the other lane.
  EXPECT_TRUE(tested.reads_right(5 * piece, 100));
  held.open();
  for (std::thread& reader : readers) reader.join();
  for (std::size_t reader = 0; reader < outcomes.size(); ++reader) {
    SCOPED_TRACE(reader);
    EXPECT_EQ(outcomes[reader].error, ENOSPC);
    // The failed fetch's first byte, or the read's where the fetch began before it.
    EXPECT_EQ(outcomes[reader].failed_at, std::max(piece, offset_of(reader)));
    EXPECT_EQ(outcomes[reader].failure.error_number, ENOSPC);
    EXPECT_EQ(outcomes[reader].failure.reason, "the disk below is full");
  }
  EXPECT_TRUE(outcomes[0].start_right);  // the bytes before the failed fetch were given
  EXPECT_EQ(tested.log->fetches_of(piece), 1u);
  // Not kept: the next read fetches again.
  EXPECT_TRUE(tested.reads_right(piece + 8, 8));
  EXPECT_EQ(tested.log->fetches_of(piece), 2u);
  EXPECT_EQ(tested.statistics().failed_fetches, 1u);
}

TEST(readahead_cache, a_read_waiting_for_a_fetch_ahead_that_fails_fetches_the_bytes_itself) {
  const std::uint64_t piece = 4 * kib;
  source_behaviour behaviour = object_of(16 * piece, 2);
  gate held;
  std::atomic<bool> failed_once{false};
  behaviour.before_fetch = [&](std::uint64_t offset, std::uint64_t) {
    if (offset == 2 * piece && !failed_once) held.pass();
  };
  behaviour.failing = [&](std::uint64_t offset, std::uint64_t) -> std::optional<range_failure> {
    if (offset != 2 * piece || failed_once.exchange(true)) return std::nullopt;
    return range_failure{ECONNRESET, "the connection was reset"};
  };
  tested_cache tested(behaviour, fixed_pieces(4, 16));
  ASSERT_TRUE(tested.reads_right(0, piece));
  ASSERT_TRUE(tested.reads_right(piece, piece));  // in order: 2 to 5 are fetched ahead
  ASSERT_TRUE(tested.log->wait_until([&] {
    return std::any_of(tested.log->fetches.begin(), tested.log->fetches.end(),
                       [&](const source_log::fetch& made) { return made.offset == 2 * piece; });
  }));
  bool right = false;
  std::thread reader([&] { right = tested.reads_right(2 * piece + 100, 200); });
  ASSERT_TRUE(tested.eventually([](const auto& now) { return now.reads_that_waited == 3; }));
  held.open();
  reader.join();
  EXPECT_TRUE(right);
  EXPECT_EQ(tested.log->fetches_of(2 * piece), 2u);
  EXPECT_EQ(tested.statistics().failed_fetches, 1u);
}

// --- Lanes and closing -----------------------------------------------------------------

TEST(readahead_cache, lanes_open_at_once_in_the_background_and_a_refused_one_is_not_used) {
  const std::uint64_t piece = 4 * kib;
  source_behaviour behaviour = object_of(256 * piece, 4);
  gate opening;
  behaviour.opening = [&opening](std::size_t lane) -> std::optional<range_failure> {
    opening.pass();
    if (lane == 2) return range_failure{ECONNREFUSED, "no more connections"};
    return std::nullopt;
  };
  behaviour.before_fetch = delay_of(std::chrono::milliseconds(1));
  tested_cache tested(behaviour, fixed_pieces(16, 64));
  // The first reads are served while every lane beyond the first is still opening, and
  // those three opened together.
  EXPECT_TRUE(tested.reads_right(0, piece));
  EXPECT_TRUE(tested.reads_right(piece, piece));
  EXPECT_TRUE(tested.log->wait_until([&] { return tested.log->lanes_opening.size() == 3; }));
  EXPECT_EQ(tested.statistics().lanes_open, 1u);
  opening.open();
  ASSERT_TRUE(tested.eventually([](const auto& now) { return now.lanes_open == 3; }));
  for (std::uint64_t at = 2 * piece; at < 256 * piece; at += kib) {
    ASSERT_TRUE(tested.reads_right(at, kib)) << at;
  }
  std::set<std::size_t> used;
  for (const source_log::fetch& made : tested.log->fetches_now()) used.insert(made.lane);
  EXPECT_EQ(used.count(2), 0u);
  EXPECT_GE(used.size(), 2u);
}

TEST(readahead_cache, lanes_asked_to_wait_open_only_once_reads_wait_on_a_slow_source) {
  // A source that keeps up (no wait counts: least_wait_to_grow is long) is read through
  // the first lane alone, and the cache still closes; so is one whose reads wait but
  // whose first fetch was quick (the waits are not its round trip); a slow one opens
  // every lane, at the first read that waits, before any window (a host's first look
  // at an image far away).
  struct case_of {
    const char* name;
    std::chrono::microseconds fetch_delay;  // of every fetch but the first,
    bool first_quick;                       // which is not delayed when this is true
    std::chrono::microseconds least_wait_to_grow;
    std::uint64_t read_bytes;
    bool lanes_open;
  };
  const std::uint64_t all = 256 * 4 * kib;
  const case_of cases[] = {
      {"keeps up", std::chrono::microseconds(0), false, std::chrono::seconds(10), all, false},
      {"waits, first fetch quick", std::chrono::milliseconds(2), true,
       std::chrono::microseconds(1000), all, false},
      {"waits", std::chrono::milliseconds(5), false, std::chrono::microseconds(1000), all, true},
      {"one read waits", std::chrono::milliseconds(5), false, std::chrono::microseconds(1000), kib,
       true},
  };
  for (const case_of& tried : cases) {
    SCOPED_TRACE(tried.name);
    const std::uint64_t piece = 4 * kib;
    source_behaviour behaviour = object_of(256 * piece, 4);
    behaviour.before_fetch = [&tried, first = std::make_shared<std::atomic<bool>>(true)](
                                 std::uint64_t, std::uint64_t) {
      if (first->exchange(false) && tried.first_quick) return;
      std::this_thread::sleep_for(tried.fetch_delay);
    };
    readahead_settings settings = fixed_pieces(16, 64);
    settings.open_lanes_once_reads_wait = true;
    settings.least_wait_to_grow = tried.least_wait_to_grow;
    tested_cache tested(behaviour, settings);
    for (std::uint64_t at = 0; at < tried.read_bytes; at += kib) {
      ASSERT_TRUE(tested.reads_right(at, kib)) << at;
    }
    std::set<std::size_t> used;
    for (const source_log::fetch& made : tested.log->fetches_now()) used.insert(made.lane);
    if (tried.lanes_open) {
      EXPECT_TRUE(tested.eventually([](const auto& now) { return now.lanes_open == 4; }));
      if (tried.read_bytes == all) {
        EXPECT_GT(tested.statistics().widest_window, 0u);
        EXPECT_GE(used.size(), 2u);
      }
    } else {
      EXPECT_EQ(tested.statistics().widest_window, 0u);
      EXPECT_EQ(tested.statistics().lanes_open, 1u);
      EXPECT_TRUE(tested.log->wait_until([&] { return tested.log->lanes_opening.empty(); }));
      EXPECT_EQ(used, std::set<std::size_t>{0});
    }
    tested.cache->close();
  }
}

TEST(readahead_cache, close_waits_for_fetches_under_way_and_fails_the_rest) {
  const std::uint64_t piece = 4 * kib;
  source_behaviour behaviour = object_of(1024 * piece, 1);
  gate held;
  behaviour.before_fetch = [&held](std::uint64_t offset, std::uint64_t) {
    if (offset == 0) held.pass();
  };
  tested_cache tested(behaviour, fixed_pieces(0, 16));
  bool first_right = false;
  int second_error = 0;
  range_failure second_failure;
  std::thread first([&] { first_right = tested.reads_right(0, 8); });
  ASSERT_TRUE(tested.log->wait_until([&] { return tested.log->in_flight == 1; }));
  std::thread second([&] {  // queued behind the first on the only lane
    std::vector<unsigned char> bytes(8);
    std::uint64_t failed_at = 0;
    second_error = tested.cache->read(500 * piece, bytes.data(), 8, failed_at, second_failure);
  });
  ASSERT_TRUE(tested.eventually([](const auto& now) { return now.reads_that_waited == 2; }));
  std::thread closing([&] { tested.cache->close(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    const std::lock_guard<std::mutex> lock(tested.log->mutex);
    EXPECT_FALSE(tested.log->destroyed) << "close() did not wait for the fetch under way";
  }
  held.open();
  closing.join();
  first.join();
  second.join();
  EXPECT_TRUE(tested.log->destroyed);
  EXPECT_FALSE(tested.log->destroyed_while_busy);
  EXPECT_TRUE(first_right);
  EXPECT_EQ(second_error, ESHUTDOWN);
  EXPECT_EQ(second_failure.error_number, ESHUTDOWN);
  std::vector<unsigned char> bytes(8);
  std::uint64_t failed_at = 0;
  range_failure failure;
  EXPECT_EQ(tested.cache->read(8, bytes.data(), 8, failed_at, failure), ESHUTDOWN);
  tested.cache->close();  // again: nothing
  EXPECT_EQ(tested.log->fetches_now().size(), 1u);
}

// The filter closes a connection's cache when nbdkit finalizes it, and reads may still
// be running then: each ends with the right bytes or ESHUTDOWN, and once close() has
// returned nothing more is fetched. (ThreadSanitizer checks that close() and the reads
// share no state unlocked.)
TEST(readahead_cache, reads_running_while_the_cache_closes_end_right_or_shut_down) {
  const std::uint64_t piece = 4 * kib;
  source_behaviour behaviour = object_of(256 * piece, 3);
  behaviour.before_fetch = delay_of(std::chrono::microseconds(200));
  tested_cache tested(behaviour, fixed_pieces(8, 32));
  std::atomic<bool> closed{false};
  std::atomic<int> reads_after_close{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (std::uint64_t reader = 0; reader < 4; ++reader) {
    readers.emplace_back([&, reader] {
      std::vector<unsigned char> bytes(512);
      for (std::uint64_t at = reader * 64 * piece; reads_after_close.load() < 400;
           at = (at + 512) % (256 * piece)) {
        std::uint64_t failed_at = 0;
        range_failure failure;
        const int error = tested.cache->read(at, bytes.data(), 512, failed_at, failure);
        if (error == 0 ? !holds_object(bytes.data(), 512, at) : error != ESHUTDOWN) ++wrong;
        if (closed.load()) ++reads_after_close;
      }
    });
  }
  ASSERT_TRUE(tested.eventually([](const auto& now) { return now.fetches >= 16; }));
  tested.cache->close();
  const std::size_t fetched = tested.log->fetches_now().size();
  closed = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(tested.log->fetches_now().size(), fetched);
  EXPECT_FALSE(tested.log->destroyed_while_busy);
}

TEST(readahead_cache, settings_out_of_their_bounds_are_refused) {
  std::vector<readahead_settings> refused(4, small_settings());
  refused[0].smallest_fetch = 0;
  refused[1].smallest_fetch = refused[1].largest_fetch + 1;
  refused[2].largest_fetch = refused[2].memory_bound + 1;
  refused[3].largest_window = refused[3].memory_bound + 1;
  for (const readahead_settings& settings : refused) {
    auto log = std::make_shared<source_log>();
    EXPECT_THROW(readahead_cache(std::make_unique<memory_source>(object_of(kib, 1), log), settings),
                 std::invalid_argument);
  }
}

}  // namespace
