// Long reads of a dynamic image, which go from block to block without looking each
// block up afresh: every virtual sector must still cost the host reads that its own
// byte position gives, whatever the Block Size.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "probed_image.hpp"

namespace {

using test::bytes;
using test::host_call;
using test::kib;
using test::mib;
using test::probed_image;
using test::read_call;
using test::vhd_builder;

struct walk_case {
  const char* name;
  std::uint32_t block_size;
  std::uint64_t start;  // in bytes: the reads use unit 1
  std::uint32_t count;
};

// Each virtual sector that [start, start + count) touches, read on its own: the table
// entry of the block holding its first byte, then the 512-byte data sector of that
// block holding that byte. Also the bytes it delivers, taken from the image.
void expect_walk(const probed_image& image, const walk_case& c, std::vector<host_call>& calls,
                 bytes& delivered) {
  const test::vhd_layout layout = image.builder.layout();
  const bytes stored = image.builder.image();
  const std::uint64_t end = c.start + c.count;
  for (std::uint64_t at = c.start; at < end;) {
    const std::uint64_t length = std::min<std::uint64_t>(512 - at % 512, end - at);
    const auto block = static_cast<std::uint32_t>(at / c.block_size);
    const std::uint64_t sector = at % c.block_size / 512 * 512;
    const std::uint64_t data = layout.block_positions.at(block) + layout.bitmap_span + sector;
    calls.push_back(read_call(layout.table_position + 4ull * block, 4, 1));
    calls.push_back(read_call(data, 512, 1));
    const auto from = stored.begin() + static_cast<std::ptrdiff_t>(data + at % 512);
    delivered.insert(delivered.end(), from, from + static_cast<std::ptrdiff_t>(length));
    at += length;
  }
}

TEST(dynamic_block_walk, every_sector_reads_the_block_that_holds_its_first_byte) {
  const walk_case cases[] = {
      {"2 MiB blocks, two boundaries, mid-sector ends", 2 * mib, 2 * mib - 700, 2 * mib + 1500},
      {"512 KiB blocks, three of them", 512 * kib, 100, 3 * 512 * kib},
      {"blocks of nine sectors", 9 * 512, 4000, 20000},
      {"blocks of 1000 bytes: boundaries inside sectors", 1000, 0, 6000},
      {"blocks of 256 bytes: several per sector", 256, 300, 4096},
  };
  for (const walk_case& c : cases) {
    SCOPED_TRACE(c.name);
    vhd_builder built = vhd_builder::dynamic(c.start + c.count + c.block_size, c.block_size);
    for (std::uint32_t block = 0; block * std::uint64_t{c.block_size} < built.disk_size(); ++block)
      built.fill_block(block);
    probed_image image(built);
    const test::stream_ptr disk = image.open();
    disk->set_unit(1);
    image.host.calls.clear();
    bytes buffer(c.count);

    ASSERT_TRUE(disk->read(c.start, buffer.data(), c.count));

    std::vector<host_call> calls;
    bytes delivered;
    expect_walk(image, c, calls, delivered);
    EXPECT_EQ(image.host.calls, calls);
    EXPECT_TRUE(buffer == delivered);
    // Where blocks are whole sectors, that is the virtual disk itself.
    if (c.block_size % 512 == 0) {
      EXPECT_TRUE(buffer == image.disk_bytes(c.start, c.count));
    }
  }
}

}  // namespace
