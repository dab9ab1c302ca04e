// The order in which read-ahead follows an image's file (host/layout/read_order.hpp), on
// images from the test builder read through a file stream, as the hosts read them.
#include "host/layout/read_order.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "host/io/file_stream.hpp"
#include "host/io/remote/read_plan.hpp"
#include "host/layout/image_layout.hpp"
#include "scratch_dir.hpp"
#include "vhd_builder.hpp"

namespace tool_test {
namespace {

using test::mib;
using test::vhd_builder;
using zel_host::byte_range;

std::vector<byte_range> order_of(const test::bytes& image) {
  const scratch_dir files;
  const auto stream = zel_host::file_stream::open(files.write("image.vhd", image));
  return zel_host::image_read_order(zel_host::read_image_layout(*stream));
}

::testing::AssertionResult same(const std::vector<byte_range>& got,
                                const std::vector<byte_range>& expected) {
  bool equal = got.size() == expected.size();
  for (std::size_t i = 0; equal && i < got.size(); ++i) {
    equal = got[i].offset == expected[i].offset && got[i].length == expected[i].length;
  }
  if (equal) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  for (const byte_range& range : got)
    failure << "[" << range.offset << ", +" << range.length << ") ";
  return failure;
}

// The structures of a dynamic image, as read first: the footer, its copy, the header and
// the table.
std::vector<byte_range> structures(const test::vhd_layout& layout, std::uint64_t file_size,
                                   std::uint64_t entries) {
  return {{file_size - 512, 512},
          {0, 512},
          {layout.header_position, 1024},
          {layout.table_position, 4 * entries}};
}

TEST(image_read_order, follows_the_disk_not_the_file_and_joins_blocks_that_follow_on) {
  // Blocks 3, 1 and 0 are stored in that order: the disk reads 0, 1, 3.
  vhd_builder scattered = vhd_builder::dynamic(8 * mib);
  scattered.fill_block(3).fill_block(1).fill_block(0);
  const test::bytes image = scattered.image();
  const test::vhd_layout layout = scattered.layout();
  const std::uint64_t data = layout.bitmap_span;
  std::vector<byte_range> expected = structures(layout, image.size(), 4);
  for (const std::uint32_t block : {0u, 1u, 3u}) {
    expected.push_back({layout.block_positions.at(block) + data, 2 * mib});
  }
  EXPECT_TRUE(same(order_of(image), expected));

  // Blocks 0 to 2 stored in the disk's order: one range, the bitmaps between taken in.
  vhd_builder in_order = vhd_builder::dynamic(8 * mib);
  in_order.fill_block(0).fill_block(1).fill_block(2);
  const test::bytes ordered = in_order.image();
  const test::vhd_layout placed = in_order.layout();
  expected = structures(placed, ordered.size(), 4);
  expected.push_back(
      {placed.block_positions.at(0) + data,
       placed.block_positions.at(2) + data + 2 * mib - (placed.block_positions.at(0) + data)});
  EXPECT_TRUE(same(order_of(ordered), expected));
}

TEST(image_read_order, a_fixed_image_is_its_footer_then_its_disk_in_order) {
  const test::bytes image = vhd_builder::fixed(3 * mib).image();
  EXPECT_TRUE(same(order_of(image), {{3 * mib, 512}, {0, 3 * mib}}));
}

TEST(image_read_order, a_fixed_image_leaves_out_the_file_holes_its_runs_were_told_of) {
  // Data at MiB 0 and 2 of 4; a copy asking block status skips the hole between, so
  // read-ahead must not fill memory with it.
  const test::bytes image = vhd_builder::fixed(4 * mib).image();
  const scratch_dir files;
  const auto stream = zel_host::file_stream::open(files.write("image.vhd", image));
  const zel_host::image_layout layout = zel_host::read_image_layout(*stream);
  const std::vector<zel_host::file_extent> data{{0, mib}, {2 * mib, 2 * mib + 512}};
  EXPECT_TRUE(same(zel_host::image_read_order(layout, zel_host::disk_runs(layout, &data)),
                   {{4 * mib, 512}, {0, mib}, {2 * mib, 2 * mib}}));
}

TEST(image_read_order, blocks_that_share_bytes_give_each_byte_once) {
  // Table entry 2 names block 0's sectors too (a damaged image): its bytes come once,
  // where block 0 reads them, and the plan is one the read-ahead takes.
  vhd_builder shared = vhd_builder::dynamic(8 * mib);
  shared.fill_block(0);
  const test::vhd_layout placed = shared.layout();
  shared.table_entry(2, static_cast<std::uint32_t>(placed.block_positions.at(0) / 512));
  const test::bytes image = shared.image();
  const std::vector<byte_range> order = order_of(image);
  std::vector<byte_range> expected = structures(placed, image.size(), 4);
  expected.push_back({placed.block_positions.at(0) + placed.bitmap_span, 2 * mib});
  EXPECT_TRUE(same(order, expected));
  EXPECT_NO_THROW(zel_host::read_plan(order, image.size()));
}

}  // namespace
}  // namespace tool_test
