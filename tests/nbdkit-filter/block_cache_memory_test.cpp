// The filter's block cache when a slot's buffer cannot be made: the read answers ENOMEM
// and names the first byte that it could not deliver, and the host stream records that
// byte, so that the log says where the read failed. Its own program: it replaces the
// global operator new.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "backend_stream.hpp"
#include "block_cache.hpp"
#include "failing_allocator.hpp"
#include "host/io/read_failure.hpp"

namespace {

constexpr std::uint32_t block = 4096;

int zeros_below(void* buffer, std::uint32_t count, std::uint64_t) {
  std::fill_n(static_cast<unsigned char*>(buffer), count, 0);
  return 0;
}

TEST(block_cache_memory, a_buffer_that_cannot_be_made_fails_the_read_at_its_first_byte) {
  const struct {
    const char* name;
    std::uint64_t offset;
    std::uint32_t count;
    std::size_t failing_allocation;  // 0: the first block's buffer
    std::uint64_t failed_at;
  } cases[] = {
      {"inside a block", 3 * block + 100, 200, 0, 3 * block + 100},
      {"the second block of two", 2 * block - 50, 100, 1, 2 * block},
  };
  for (const auto& read : cases) {
    SCOPED_TRACE(read.name);
    block_cache cache(8 * block, zeros_below, block, 4);
    std::vector<unsigned char> bytes(read.count);
    std::uint64_t failed_at = 0;
    test::arm_allocation_failure(read.failing_allocation, false);
    const int failed = cache.read(read.offset, bytes.data(), read.count, failed_at);
    test::disarm_allocations();
    EXPECT_EQ(failed, ENOMEM);
    EXPECT_EQ(failed_at, read.failed_at);
  }
}

TEST(block_cache_memory, the_host_stream_records_the_byte_where_memory_ran_out) {
  // Blocks larger than the stream's read windows, whose reads then go through the cache.
  constexpr std::uint32_t large_block = 128 * 1024;
  auto cache = std::make_shared<block_cache>(8 * large_block, zeros_below, large_block, 4);
  zel_host::owned<backend_stream> stream = backend_stream::open(cache, "the disk", nullptr);
  unsigned char sector[512];
  // The thread's read windows and the first slot's buffer are made here.
  ASSERT_TRUE(stream->read(0, sector, sizeof sector));
  zel_host::forget_read_failure();
  test::arm_allocation_failure(0, false);
  const bool read = stream->read(3 * large_block, sector, sizeof sector);
  test::disarm_allocations();
  EXPECT_FALSE(read);
  const std::optional<zel_host::read_failure> failure = zel_host::last_read_failure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(zel_host::describe(*failure),
            "reading 'the disk' failed at byte 393216: Cannot allocate memory");
}

}  // namespace
