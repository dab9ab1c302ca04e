// The host's look at an image's layout (host/layout/): why a byte of the disk cannot be
// read, and the runs of a table larger than one piece of reading, on images from the
// test builder read through a file stream, as the hosts read them.
#include "host/layout/disk_runs.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "host/io/file_stream.hpp"
#include "host/layout/image_layout.hpp"
#include "scratch_dir.hpp"
#include "vhd_builder.hpp"

namespace tool_test {
namespace {

using test::bytes;
using test::mib;
using test::vhd_builder;

zel_host::image_layout layout_of(const bytes& image) {
  const scratch_dir files;
  const auto stream = zel_host::file_stream::open(files.write("image.vhd", image));
  return zel_host::read_image_layout(*stream);
}

struct reason_case {
  const char* name;
  std::function<bytes()> image;
  std::uint64_t position;  // a byte of the disk
  // Why it cannot be read, "{size}" standing for the file's size; empty when it can.
  std::string reason;
};

void PrintTo(const reason_case& given, std::ostream* out) { *out << given.name; }

std::string cut_block() {
  return std::to_string(vhd_builder::dynamic(4 * mib).fill_block(1).layout().block_positions.at(1) +
                        512 + mib);
}

// A dynamic image whose block 1 lost its second half, and with it the footer, which
// the copy at the start stands in for.
bytes with_block_cut() {
  bytes image = vhd_builder::dynamic(4 * mib).fill_block(1).image();
  image.resize(image.size() - 512 - mib);
  return image;
}

const reason_case reason_cases[] = {
    {"unallocated_block", [] { return vhd_builder::dynamic(4 * mib).image(); }, 3 * mib, ""},
    {"stored_block", [] { return vhd_builder::dynamic(4 * mib).fill_block(1).image(); }, 3 * mib,
     ""},
    {"entry_past_the_end",
     [] { return vhd_builder::dynamic(4 * mib).table_entry(0, 0x7fffff00).image(); }, 100,
     "block 0's table entry 0x7fffff00 puts it at byte 1099511496704, past the file's end at "
     "{size}"},
    {"table_past_the_end",
     [] { return vhd_builder::dynamic(4 * mib).header_u64(16, 1ull << 30).image(); }, 2 * mib,
     "block 1's table entry lies at byte 1073741828, past the file's end at {size}"},
    {"block_size_zero", [] { return vhd_builder::dynamic(4 * mib).header_u32(32, 0).image(); }, 0,
     "the image's Block Size is 0: no byte has a block"},
    {"byte_in_what_is_left_of_a_cut_block", with_block_cut, 2 * mib + mib - 512, ""},
    {"byte_in_what_a_cut_block_lost", with_block_cut, 2 * mib + mib,
     "block 1's table entry 0x00000004 puts it at byte 2048; its data from byte " + cut_block() +
         " on lie past the file's end at {size}"},
    {"fixed_image_cut_short",
     [] {
       bytes image = vhd_builder::fixed(mib).image();
       image.erase(image.begin(), image.begin() + 4096);
       return image;
     },
     mib - 4096 + 512,
     "the disk's byte 1044992 lies at the same byte of the file, past its end at {size}"},
    {"past_the_disks_end", [] { return vhd_builder::fixed(mib).image(); }, mib,
     "byte 1048576 is past the disk's end at 1048576"},
};

class unreadable_reason_test : public ::testing::TestWithParam<reason_case> {};

TEST_P(unreadable_reason_test, names_the_block_its_entry_and_the_byte) {
  const bytes image = GetParam().image();
  const std::optional<std::string> reason =
      zel_host::unreadable_reason(layout_of(image), GetParam().position);
  if (GetParam().reason.empty()) {
    EXPECT_EQ(reason, std::nullopt);
  } else {
    std::string expected = GetParam().reason;
    const std::size_t size = expected.find("{size}");
    if (size != std::string::npos) expected.replace(size, 6, std::to_string(image.size()));
    EXPECT_EQ(reason, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(cases, unreadable_reason_test, ::testing::ValuesIn(reason_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A table of 2^19 entries is read in two pieces and more: an entry past the first piece
// gives its block's run, and the blocks around it none.
TEST(disk_runs, a_table_larger_than_one_read_gives_every_entry) {
  constexpr std::uint32_t far_block = 300000;
  const vhd_builder builder = vhd_builder::dynamic(std::uint64_t{1} << 40).allocate(far_block);
  const zel_host::image_layout layout = layout_of(builder.image());
  ASSERT_EQ(layout.table.size(), std::uint64_t{1} << 19);
  const std::vector<zel_host::disk_run> runs = zel_host::disk_runs(layout);
  ASSERT_EQ(runs.size(), 3u);
  const std::uint64_t start = std::uint64_t{far_block} * 2 * mib;
  EXPECT_EQ(runs[0].kind, zel_host::run_kind::unallocated);
  EXPECT_EQ(runs[0].length, start);
  EXPECT_EQ(runs[1].kind, zel_host::run_kind::stored);
  EXPECT_EQ(runs[1].start, start);
  EXPECT_EQ(runs[1].length, 2 * mib);
  EXPECT_EQ(runs[1].offset, builder.layout().block_positions.at(far_block) + 512);
  EXPECT_EQ(runs[2].kind, zel_host::run_kind::unallocated);
  EXPECT_EQ(runs[2].start + runs[2].length, std::uint64_t{1} << 40);
}

}  // namespace
}  // namespace tool_test
