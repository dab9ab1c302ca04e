// zel-vhd cat: ranges of a virtual disk on standard output.
#include <gtest/gtest.h>

#include "scratch_dir.hpp"
#include "tool_runner.hpp"
#include "vhd_builder.hpp"

namespace tool_test {
namespace {

using test::bytes;
using test::kib;
using test::vhd_builder;

// Must equal the block size given to the image below, since the cases place their ranges relative
// to block borders.
constexpr std::uint64_t block = 512 * kib;
// Blocks 0, 1 and 3 hold data, block 2 none, and the disk ends 700 bytes into block 4.
const vhd_builder image = vhd_builder::dynamic(4 * block + 700, 512 * kib)
                              .fill_block(0)
                              .fill_block(1)
                              .fill_block(3)
                              .fill_block(4);

// The options go to the tool as written; offset and length say separately which bytes must come
// out, so omitted options and size suffixes are checked against plain numbers.
struct range_case {
  const char* name;
  std::vector<std::string> options;
  std::uint64_t offset;
  std::uint64_t length;
};

// Names the case in test listings.
void PrintTo(const range_case& c, std::ostream* out) { *out << c.name; }

class cat_range_test : public ::testing::TestWithParam<range_case> {};

TEST_P(cat_range_test, writes_exactly_the_bytes_of_the_range) {
  const scratch_dir files;
  std::vector<std::string> arguments{"cat", files.write("in.vhd", image.image())};
  arguments.insert(arguments.end(), GetParam().options.begin(), GetParam().options.end());
  const tool_result result = run_tool(arguments);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // The expected bytes come from the builder's own record of the contents, not from reading the
  // image back.
  const bytes disk = image.disk();
  const auto from = disk.begin() + static_cast<std::ptrdiff_t>(GetParam().offset);
  // Comparing the complete output also catches bytes written beyond the range.
  EXPECT_TRUE(as_bytes(result.out) ==
              bytes(from, from + static_cast<std::ptrdiff_t>(GetParam().length)));
}

// The borders matter here. 524000 lies 288 bytes before block 1, so that range takes 288 bytes
// from block 0 and 712 from block 1. The range into the hole takes 3 data bytes and then 6 zeros;
// the one out of it takes 5 zeros and then 1025 data bytes, one more than two sectors. Without a
// length the output runs to the end of the disk, 600 bytes from 100 into block 4. An offset equal
// to the disk size is valid when the length is 0.
const range_case ranges[] = {
    {"whole_disk", {}, 0, 4 * block + 700},
    {"inside_one_sector", {"--offset", "1000", "--length", "10"}, 1000, 10},
    {"across_two_allocated_blocks", {"--offset", "524000", "--length", "1000"}, 524000, 1000},
    {"from_data_into_a_hole",
     {"--offset", std::to_string(2 * block - 3), "--length", "9"},
     2 * block - 3,
     9},
    {"from_a_hole_into_data",
     {"--offset", std::to_string(3 * block - 5), "--length", "1030"},
     3 * block - 5,
     1030},
    {"up_to_the_end_of_a_partial_last_block",
     {"--offset", std::to_string(4 * block + 100)},
     4 * block + 100,
     600},
    {"with_size_suffixes", {"--offset", "512KiB", "--length", "1KiB"}, block, 1024},
    {"empty_at_the_end",
     {"--offset", std::to_string(4 * block + 700), "--length", "0"},
     4 * block + 700,
     0},
};

// Test names accept only letters, digits and underscores and must be unique, so the case names
// have to keep to that.
INSTANTIATE_TEST_SUITE_P(ranges, cat_range_test, ::testing::ValuesIn(ranges),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(cat, refuses_ranges_past_the_end_of_the_disk) {
  const scratch_dir files;
  const std::string input = files.write("in.vhd", vhd_builder::fixed(4096).image());
  const std::string disk = "disk 1 ('" + input + "')";

  // One byte past the end is the smallest offset to be refused.
  const tool_result offset = run_tool({"cat", input, "--offset", "4097"});
  EXPECT_EQ(offset.exit_code, 2);
  EXPECT_EQ(offset.err, "zel-vhd: --offset 4097 is past the end of " + disk + " (4096 bytes)\n");

  // Here the offset is valid but 4000 + 97 is 4097, one more than the disk holds, so the message
  // names both options.
  const tool_result length = run_tool({"cat", input, "--offset", "4000", "--length", "97"});
  EXPECT_EQ(length.exit_code, 2);
  EXPECT_EQ(length.err, "zel-vhd: --offset 4000 with --length 97 reaches past the end of " + disk +
                            " (4096 bytes)\n");
  // The range is refused as a whole: the 96 bytes that do exist must not be written first.
  EXPECT_EQ(length.out, "");
}

}  // namespace
}  // namespace tool_test
