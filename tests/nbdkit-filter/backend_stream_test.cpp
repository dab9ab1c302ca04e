// The filter's host stream over a read-ahead cache of an in-memory source whose fetches
// fail on request: what a failure records, what a range past the end does not, and a
// failure past a read's last byte that leaves the read alone.
#include "backend_stream.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "host/io/remote/readahead_cache.hpp"
#include "memory_source.hpp"

namespace {

constexpr std::uint64_t piece = 4096;

// A stream over 4 pieces of the in-memory object whose fetches of `failing_piece` fail
// with `error`.
struct failing_stream {
  std::shared_ptr<zel_test::source_log> log = std::make_shared<zel_test::source_log>();
  zel_host::read_failure_log failures;
  zel_host::owned<backend_stream> stream;

  failing_stream(std::uint64_t failing_piece, int error) {
    zel_test::source_behaviour behaviour;
    behaviour.size = 4 * piece;
    behaviour.lanes = 2;
    behaviour.failing = [=](std::uint64_t offset,
                            std::uint64_t) -> std::optional<zel_host::range_failure> {
      if (offset != failing_piece * piece) return std::nullopt;
      return zel_host::range_failure{error, "refused"};
    };
    zel_host::readahead_settings settings;
    settings.smallest_fetch = settings.largest_fetch = piece;
    settings.largest_window = 0;
    settings.memory_bound = 16 * piece;
    auto cache = std::make_shared<zel_host::readahead_cache>(
        std::make_unique<zel_test::memory_source>(behaviour, log), settings);
    stream = backend_stream::open(cache, "the disk", &failures);
  }
};

TEST(backend_stream, a_failure_below_is_recorded_with_its_errno_and_a_range_past_the_end_is_not) {
  failing_stream tested(2, ESHUTDOWN);
  backend_stream& stream = *tested.stream;
  EXPECT_STREQ(stream.origin(), "the disk");
  EXPECT_EQ(stream.size(), 4u * piece);
  unsigned char sector[512];
  zel_host::forget_read_failure();
  EXPECT_FALSE(stream.read(4 * piece - 100, sector, 512));  // past the end
  EXPECT_FALSE(zel_host::last_read_failure().has_value());
  EXPECT_TRUE(tested.log->fetches_now().empty());
  // In 512-byte units: sector 17 lies in piece 2.
  stream.set_unit(512);
  EXPECT_FALSE(stream.read(17, sector, 1));
  const std::optional<zel_host::read_failure> failure = zel_host::last_read_failure();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(zel_host::describe(*failure),
            "reading 'the disk' failed at byte 8192: " + std::string(std::strerror(ESHUTDOWN)));
  ASSERT_TRUE(tested.failures.failure_of("the disk").has_value());
  EXPECT_EQ(tested.failures.failure_of("the disk")->error_number, ESHUTDOWN);
  EXPECT_TRUE(stream.read(1, sector, 1));
  EXPECT_EQ(sector[0], zel_test::byte_at(512));
}

TEST(backend_stream, a_failure_past_a_small_reads_last_byte_leaves_the_read_alone) {
  // The read's window would reach into piece 3, whose fetch fails.
  failing_stream tested(3, EIO);
  unsigned char sector[512];
  zel_host::forget_read_failure();
  ASSERT_TRUE(tested.stream->read(2 * piece + 100, sector, sizeof sector));
  EXPECT_TRUE(zel_test::holds_object(sector, sizeof sector, 2 * piece + 100));
  EXPECT_FALSE(zel_host::last_read_failure().has_value());
  EXPECT_FALSE(tested.stream->read(3 * piece + 100, sector, sizeof sector));
  ASSERT_TRUE(zel_host::last_read_failure().has_value());
  EXPECT_EQ(zel_host::last_read_failure()->offset, 3 * piece);
}

}  // namespace
