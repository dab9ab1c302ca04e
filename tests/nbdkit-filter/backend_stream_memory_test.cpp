// The filter's host stream when the read-ahead cache cannot get memory for a piece: the
// stream records the byte where the read stopped, so that the log says where it failed.
// Its own program: it replaces the global operator new.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "backend_stream.hpp"
#include "failing_allocator.hpp"
#include "host/io/read_failure.hpp"
#include "host/io/remote/readahead_cache.hpp"
#include "zero_source.hpp"

namespace {

constexpr std::uint64_t piece = 128 * 1024;

TEST(backend_stream_memory, the_host_stream_records_the_byte_where_memory_ran_out) {
  zel_host::readahead_settings settings;
  settings.smallest_fetch = settings.largest_fetch = piece;
  settings.largest_window = 0;
  settings.memory_bound = 8 * piece;
  auto cache = std::make_shared<zel_host::readahead_cache>(
      std::make_unique<zel_test::zero_source>(8 * piece), settings);
  zel_host::owned<backend_stream> stream = backend_stream::open(cache, "the disk", nullptr);
  unsigned char sector[512];
  // The thread's read windows and the first piece are made here.
  ASSERT_TRUE(stream->read(0, sector, sizeof sector));
  zel_host::forget_read_failure();
  test::arm_allocation_failure(0, false);
  const bool read = stream->read(3 * piece, sector, sizeof sector);
  test::disarm_allocations();
  EXPECT_FALSE(read);
  const std::optional<zel_host::read_failure> failure = zel_host::last_read_failure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(zel_host::describe(*failure),
            "reading 'the disk' failed at byte 393216: Cannot allocate memory");
}

}  // namespace
