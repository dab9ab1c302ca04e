// Dynamic reads that cannot be served: a Block Size of 0, and byte ranges or table
// positions that do not fit in 64 bits. Each fails before any host read, with the
// buffer untouched; ranges just inside the limits still reach the host, and reads of
// no bytes succeed without any, wherever they point.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "probed_image.hpp"

namespace {

using test::bytes;
using test::host_call;
using test::mib;
using test::probed_image;
using test::read_call;
using test::vhd_builder;

constexpr std::uint64_t two_to(unsigned power) { return std::uint64_t{1} << power; }
constexpr std::uint64_t all_ones = ~std::uint64_t{0};

// Blocks of 2 MiB, none allocated: no read here gets as far as a data sector. The
// variants change one header field.
vhd_builder plain() { return vhd_builder::dynamic(8 * mib, 2 * mib); }
vhd_builder block_size(std::uint32_t size) { return plain().header_u32(32, size); }
vhd_builder table_at(std::uint64_t offset) { return plain().header_u64(16, offset); }

// Host reads of the cases that just fit: the entry at 2^64 - 4, and the entry of
// the block that holds byte 2^64 - 2.
const host_call entry_at_the_top = read_call(all_ones - 3, 4, 1);
const host_call far_entry =
    read_call(plain().layout().table_position + 4 * ((all_ones - 1) / (2 * mib)), 4, 1);

struct range_case {
  const char* name;
  vhd_builder image;
  std::uint32_t unit;
  std::uint64_t position;
  std::uint32_t count;
  std::vector<host_call> expected_calls;
  bool result = false;
};

const std::vector<range_case> range_cases = {
    // Block Size 0: the image is accepted, but no table entry can be found.
    {"block size 0, one sector", block_size(0), 512, 0, 1, {}},
    {"block size 0, one byte", block_size(0), 1, 0, 1, {}},
    {"block size 0, far sectors", block_size(0), 512, 1000000, 3, {}},
    {"block size 0, unit 4096", block_size(0), 4096, 7, 2, {}},
    {"block size 0, nothing to read", block_size(0), 512, 9, 0, {}, true},

    // position + count, and either end times the unit, must fit.
    {"position + count wraps", plain(), 1, all_ones, 2, {}},
    {"start wraps", plain(), 512, two_to(55), 1, {}},
    {"end wraps", plain(), 512, two_to(55) - 1, 2, {}},
    {"end wraps at unit 2^32 - 1", plain(), 0xFFFFFFFF, two_to(32) + 1, 1, {}},
    {"nothing to read where the start wraps", plain(), 512, two_to(55), 0, {}, true},
    {"nothing to read at unit 2^32 - 1", plain(), 0xFFFFFFFF, all_ones, 0, {}, true},
    {"range ending just below 2^64 reaches the host", plain(), 1, all_ones - 1, 1, {far_entry}},

    // Table Offset + 4 x block must fit, for the last block of the range too.
    {"table near 2^64, first entry fits", table_at(all_ones - 3), 512, 0, 1, {entry_at_the_top}},
    {"table near 2^64, entry of block 1 wraps", table_at(all_ones - 3), 512, 4096, 1, {}},
    {"table near 2^64, range into block 1", table_at(all_ones - 3), 512, 4095, 2, {}},
    {"block size 1, entry wraps", block_size(1), 1, two_to(62), 1, {}},
    {"block size 1, entry wraps at unit 512", block_size(1), 512, two_to(53), 1, {}},
    {"block size 1, last entry of the range wraps", block_size(1), 1, two_to(62) - 1000, 2000, {}},
    {"block size 1, table at 0, top entry fits",
     block_size(1).header_u64(16, 0),
     1,
     two_to(62) - 1,
     1,
     {entry_at_the_top}},
};

TEST(dynamic_read_range, fails_before_reading_when_it_cannot_be_served) {
  for (const range_case& c : range_cases) {
    SCOPED_TRACE(c.name);
    probed_image image(c.image);
    const test::stream_ptr disk = image.open();
    disk->set_unit(c.unit);
    // The read must write nothing, so a buffer smaller than the range is enough to show
    // it, and the sanitizers report any write beyond it.
    bytes buffer = test::sentinel_buffer(
        std::min<std::uint64_t>(std::uint64_t{c.count} * c.unit, 64 * test::kib));

    EXPECT_EQ(disk->read(c.position, buffer.data(), c.count), c.result);

    EXPECT_EQ(image.host.calls, c.expected_calls);
    EXPECT_EQ(buffer, test::sentinel_buffer(buffer.size()));
  }
}

}  // namespace
