// first_unreadable(), which reads a failed range again piece by piece to find where it
// starts to fail, on a stream that fails where the test says.
#include "host/io/first_unreadable.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tool_test {
namespace {

// Reads answer true, without touching the buffer, except for pieces that start at a
// failing position, and for a piece at or before the last one read: a search that went
// round again.
class counting_stream final : public zel::rwb {
 public:
  explicit counting_stream(std::set<std::uint64_t> failing) : failing(std::move(failing)) {}

  void destroy() override {}
  const char* origin() override { return "counting"; }
  std::uint32_t unit() override { return 1; }
  void set_unit(std::uint32_t) override {}
  bool read(std::uint64_t position, void*, std::uint32_t count) override {
    const bool earlier = reads > 0 && position <= last_position;
    ++reads;
    last_position = position;
    last_count = count;
    if (earlier) {
      read_again = true;
      return false;
    }
    return failing.count(position) == 0;
  }
  std::uint64_t size() override { return std::uint64_t{1} << 40; }
  std::uint32_t native_unit() override { return 512; }
  bool request_a(std::uint32_t, std::uint32_t, std::uint32_t) override { return false; }
  bool request_b(std::uint32_t, std::uint32_t, std::uint32_t) override { return false; }

  std::uint64_t reads = 0;
  std::uint64_t last_position = 0;
  std::uint32_t last_count = 0;
  bool read_again = false;

 private:
  const std::set<std::uint64_t> failing;
};

TEST(first_unreadable, names_the_first_failing_piece) {
  const std::uint64_t start = 1000;
  const struct {
    const char* name;
    std::uint32_t size;
    std::set<std::uint64_t> failing;
    std::uint64_t position;  // answered
    std::uint64_t reads;
  } cases[] = {
      {"the first piece", 4096, {start}, start, 1},
      {"a later piece, the first of two", 4096, {start + 1024, start + 3072}, start + 1024, 3},
      {"the short last piece", 1300, {start + 1024}, start + 1024, 3},
      {"none: the failure did not repeat", 1300, {}, start, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    counting_stream stream(c.failing);
    const zel_host::unreadable_at found = zel_host::first_unreadable(stream, start, c.size);
    EXPECT_EQ(found.position, c.position);
    EXPECT_FALSE(found.cause.has_value());  // this stream records no failure
    EXPECT_EQ(stream.reads, c.reads);
  }
}

// A range of nearly 4 GiB: the count of bytes read so far must not wrap past 2^32 and
// start the search again from the range's start.
TEST(first_unreadable, reads_a_range_of_nearly_4_gib_once_to_its_end) {
  for (const std::uint32_t size : {0xFFFFFFFFu, 0xFFFFFE01u, 0xFFFFFE00u}) {
    SCOPED_TRACE(size);
    counting_stream stream({});
    const zel_host::unreadable_at found = zel_host::first_unreadable(stream, 0, size);
    EXPECT_FALSE(stream.read_again);
    EXPECT_EQ(found.position, 0u);
    EXPECT_EQ(stream.reads, (std::uint64_t{size} + 511) / 512);
    EXPECT_EQ(stream.last_position + stream.last_count, size);
  }
}

}  // namespace
}  // namespace tool_test
