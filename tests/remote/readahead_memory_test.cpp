// The read-ahead cache when memory runs out: the read answers ENOMEM and names the first
// byte that it could not deliver, and the cache goes on once memory is back. Its own
// program: it replaces the global operator new.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "failing_allocator.hpp"
#include "host/io/remote/readahead_cache.hpp"
#include "zero_source.hpp"

namespace {

constexpr std::uint64_t piece = 4096;

TEST(readahead_cache_memory, a_piece_that_cannot_be_made_fails_the_read_at_its_first_byte) {
  const struct {
    const char* name;
    std::uint64_t offset;
    std::uint64_t count;
    std::uint64_t failed_at;
  } cases[] = {
      {"inside a piece", 3 * piece + 100, 200, 3 * piece + 100},
      // Piece 1 is held already: its 50 bytes are given, and piece 2 is not made.
      {"the second piece of two", 2 * piece - 50, 100, 2 * piece},
  };
  for (const auto& read : cases) {
    SCOPED_TRACE(read.name);
    zel_host::readahead_settings settings;
    settings.smallest_fetch = settings.largest_fetch = piece;
    settings.largest_window = 0;
    settings.memory_bound = 8 * piece;
    zel_host::readahead_cache cache(std::make_unique<zel_test::zero_source>(8 * piece), settings);
    std::vector<unsigned char> bytes(read.count, 0xFF);
    std::uint64_t failed_at = 0;
    zel_host::range_failure failure;
    ASSERT_EQ(cache.read(piece + 8, bytes.data(), 8, failed_at, failure), 0);
    test::arm_allocation_failure(0, true);
    const int failed = cache.read(read.offset, bytes.data(), read.count, failed_at, failure);
    test::disarm_allocations();
    EXPECT_EQ(failed, ENOMEM);
    EXPECT_EQ(failure.error_number, ENOMEM);
    EXPECT_EQ(failed_at, read.failed_at);
    const auto given = static_cast<std::ptrdiff_t>(read.failed_at - read.offset);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + given, [](int b) { return b == 0; }));
    // With memory back, the same read succeeds.
    EXPECT_EQ(cache.read(read.offset, bytes.data(), read.count, failed_at, failure), 0);
  }
}

}  // namespace
