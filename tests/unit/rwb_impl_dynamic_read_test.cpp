// Reads of a dynamic image through its Block Allocation Table: the exact host reads,
// one virtual sector at a time, and what the buffer holds after a failing host read.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "probed_image.hpp"

namespace {

using test::bytes;
using test::host_call;
using test::mib;
using test::probed_image;
using test::read_call;
using test::vhd_builder;

constexpr std::uint64_t sectors_per_2_mib = 2 * mib / 512;

// One step of a read: the table entry of `block`, then, for an allocated block, its
// data sector `sector`.
struct step {
  std::uint32_t block;
  std::optional<std::uint64_t> sector;
};

// The host reads that `steps` cost: a 4-byte entry at Table Offset + 4 x block and a
// 512-byte sector at the block's position + bitmap span + 512 x sector, all in bytes.
std::vector<host_call> host_reads(const probed_image& image, std::uint64_t bitmap_span,
                                  const std::vector<step>& steps) {
  const test::vhd_layout layout = image.builder.layout();
  std::vector<host_call> out;
  for (const step& s : steps) {
    out.push_back(read_call(layout.table_position + 4 * s.block, 4, 1));
    if (s.sector) {
      const std::uint64_t block_position = layout.block_positions.at(s.block);
      out.push_back(read_call(block_position + bitmap_span + 512 * *s.sector, 512, 1));
    }
  }
  return out;
}

struct read_case {
  const char* name;
  std::uint32_t unit;
  std::uint64_t position;
  std::uint32_t count;
  std::vector<step> steps;
};

// Blocks of 2 MiB; 0, 1 and 3 allocated with distinct contents, 2 not allocated.
vhd_builder four_blocks() {
  return vhd_builder::dynamic(8 * mib, 2 * mib).fill_block(0).fill_block(3).fill_block(1);
}

std::vector<step> sectors_of_block_0(std::uint64_t first, std::uint64_t count) {
  std::vector<step> out;
  for (std::uint64_t k = first; k < first + count; ++k) out.push_back({0, k});
  return out;
}

const std::vector<read_case> read_cases = {
    // unit 512
    {"one sector", 512, 0, 1, {{0, 0}}},
    {"sector 4096 lies in block 1", 512, 4096, 1, {{1, 0}}},
    {"sectors within a block", 512, 10, 3, {{0, 10}, {0, 11}, {0, 12}}},
    {"across two blocks", 512, 4095, 2, {{0, 4095}, {1, 0}}},
    {"last sector of the disk", 512, 4 * sectors_per_2_mib - 1, 1, {{3, 4095}}},
    {"unallocated block", 512, 2 * sectors_per_2_mib + 7, 2, {{2, {}}, {2, {}}}},
    {"unallocated into allocated", 512, 3 * sectors_per_2_mib - 1, 2, {{2, {}}, {3, 0}}},
    {"past the disk's end, through the table", 512, 4 * sectors_per_2_mib + 1, 1, {{4, {}}}},
    // unit 1
    {"bytes inside a sector", 1, 100, 5, {{0, 0}}},
    {"bytes across a sector boundary", 1, 510, 10, {{0, 0}, {0, 1}}},
    {"bytes from mid sector over three sectors", 1, 2 * mib + 300, 1024, {{1, 0}, {1, 1}, {1, 2}}},
    {"bytes across two blocks", 1, 2 * mib - 3, 6, {{0, 4095}, {1, 0}}},
    {"bytes of an unallocated block", 1, 4 * mib + 900, 30, {{2, {}}}},
    {"last byte of a block", 1, 2 * mib - 1, 1, {{0, 4095}}},
    // other units
    {"unit 4096: eight sectors", 4096, 1, 1, sectors_of_block_0(8, 8)},
    {"unit 520: a sector and a part", 520, 1, 1, {{0, 1}, {0, 2}}},
};

// One table read per virtual sector and one sector read per allocated one: nothing is
// remembered from one step to the next, even within a block.
TEST(dynamic_read, makes_exactly_the_host_reads_of_its_sectors_and_delivers_the_disk) {
  probed_image image(four_blocks());
  const test::stream_ptr disk = image.open();
  for (const read_case& c : read_cases) {
    SCOPED_TRACE(c.name);
    disk->set_unit(c.unit);
    image.host.calls.clear();
    bytes buffer = test::sentinel_buffer(std::size_t{c.count} * c.unit);

    EXPECT_TRUE(disk->read(c.position, buffer.data(), c.count));

    EXPECT_EQ(image.host.calls, host_reads(image, 512, c.steps));
    EXPECT_EQ(buffer, image.disk_bytes(c.position * c.unit, buffer.size()));
  }
}

// The bitmap in front of each block's data is Block Size / 4096 bytes rounded up to
// whole sectors.
TEST(dynamic_read, skips_the_sector_bitmap_of_each_block_size) {
  struct block_case {
    std::uint32_t block_size;
    std::uint64_t bitmap_span;
  };
  for (const block_case& c :
       {block_case{512 * test::kib, 512}, block_case{2 * mib, 512}, block_case{4 * mib, 1024}}) {
    SCOPED_TRACE(c.block_size);
    // Block 1 is placed before block 0, so that a wrong block position shows.
    probed_image image(
        vhd_builder::dynamic(2ull * c.block_size, c.block_size).fill_block(1).fill_block(0));
    const test::stream_ptr disk = image.open();
    const std::uint64_t sectors = c.block_size / 512;
    const struct {
      std::uint64_t position;
      std::vector<step> steps;
    } reads[] = {{sectors + 3, {{1, 3}, {1, 4}}},
                 {2 * sectors - 2, {{1, sectors - 2}, {1, sectors - 1}}},
                 {sectors - 1, {{0, sectors - 1}, {1, 0}}}};
    for (const auto& r : reads) {
      SCOPED_TRACE(r.position);
      image.host.calls.clear();
      bytes buffer = test::sentinel_buffer(1024);
      EXPECT_TRUE(disk->read(r.position, buffer.data(), 2));
      EXPECT_EQ(image.host.calls, host_reads(image, c.bitmap_span, r.steps));
      EXPECT_EQ(buffer, image.disk_bytes(r.position * 512, buffer.size()));
    }
  }
}

TEST(dynamic_read, of_nothing_calls_nothing_and_succeeds) {
  probed_image image(four_blocks());
  const test::stream_ptr disk = image.open();
  bytes buffer = test::sentinel_buffer(4096);
  EXPECT_TRUE(disk->read(5, buffer.data(), 0));
  disk->set_unit(0);
  EXPECT_TRUE(disk->read(5, buffer.data(), 8));
  EXPECT_TRUE(image.host.calls.empty());
  EXPECT_EQ(buffer, test::sentinel_buffer(4096));
}

// After a failing host read the buffer holds the bytes of the steps that completed,
// and nothing else of it is written.
TEST(dynamic_read, that_fails_keeps_the_completed_steps_and_leaves_the_rest) {
  const struct {
    const char* name;
    std::uint32_t unit;
    std::uint64_t position;
    std::uint32_t count;
    std::size_t failing_read;  // index among the host reads of this call
    std::size_t delivered;     // bytes of the completed steps
  } cases[] = {
      {"first table read", 512, 0, 4, 0, 0},
      {"first sector read", 512, 0, 4, 1, 0},
      {"third table read", 512, 0, 4, 4, 1024},
      {"third sector read", 512, 0, 4, 5, 1024},
      {"third table read after unallocated sectors", 512, 2 * sectors_per_2_mib, 3, 2, 1024},
      {"second sector read of a byte range", 1, 510, 10, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probed_image image(four_blocks());
    image.fault_at_read(c.failing_read);
    const test::stream_ptr disk = image.open();
    disk->set_unit(c.unit);
    bytes buffer = test::sentinel_buffer(std::size_t{c.count} * c.unit);

    EXPECT_FALSE(disk->read(c.position, buffer.data(), c.count));

    EXPECT_EQ(image.host.calls.size(), c.failing_read + 1) << "nothing is read after a failure";
    bytes expected = image.disk_bytes(c.position * c.unit, c.delivered);
    expected.resize(buffer.size(), test::sentinel);
    EXPECT_EQ(buffer, expected);
  }
}

TEST(dynamic_read, fails_where_an_entry_points_past_the_image) {
  probed_image image(four_blocks().table_entry(1, 0x00FFFFFF));
  const test::stream_ptr disk = image.open();
  bytes buffer = test::sentinel_buffer(1024);
  EXPECT_FALSE(disk->read(sectors_per_2_mib - 1, buffer.data(), 2));
  EXPECT_EQ(image.host.calls.back(), read_call(0x00FFFFFFull * 512 + 512, 512, 1));
  bytes expected = image.disk_bytes((sectors_per_2_mib - 1) * 512, 512);
  expected.resize(1024, test::sentinel);
  EXPECT_EQ(buffer, expected);
}

}  // namespace
