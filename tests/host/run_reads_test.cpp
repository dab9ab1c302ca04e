// Reading a disk with its runs at hand (host/layout/run_reads.hpp): the module is asked
// only for the bytes of blocks that have a table entry, a damaged one included, and the
// bytes of blocks without one come back as zeros unasked.
#include "host/layout/run_reads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/io/file_stream.hpp"
#include "host/layout/image_layout.hpp"
#include "host/session/loaded_module.hpp"
#include "host/session/opened_set.hpp"
#include "scratch_dir.hpp"
#include "vhd_builder.hpp"

namespace tool_test {
namespace {

using test::bytes;
using test::mib;
using test::vhd_builder;
using piece = std::pair<std::uint64_t, std::uint32_t>;  // position, count

// A disk stream of the module that records every read asked of it.
class recording_disk final : public zel::rwb {
 public:
  explicit recording_disk(zel::rwb& disk) : disk(disk) {}
  void destroy() override {}
  const char* origin() override { return disk.origin(); }
  std::uint32_t unit() override { return disk.unit(); }
  void set_unit(std::uint32_t unit) override { disk.set_unit(unit); }
  bool read(std::uint64_t position, void* buffer, std::uint32_t count) override {
    reads.emplace_back(position, count);
    return disk.read(position, buffer, count);
  }
  std::uint64_t size() override { return disk.size(); }
  std::uint32_t native_unit() override { return disk.native_unit(); }
  bool request_a(std::uint32_t, std::uint32_t, std::uint32_t) override { return false; }
  bool request_b(std::uint32_t, std::uint32_t, std::uint32_t) override { return false; }

  std::vector<piece> reads;

 private:
  zel::rwb& disk;
};

// Blocks of 2 MiB: 0 and 2 have no table entry, 1 is stored, 3's entry points past the
// file's end.
vhd_builder image_with_every_kind() {
  vhd_builder builder = vhd_builder::dynamic(8 * mib).fill_block(1);
  builder.table_entry(3, 0x7fffff00);
  return builder;
}

struct read_case {
  const char* name;
  std::uint64_t start;
  std::uint32_t size;
  bool with_runs;
  std::vector<piece> reads;  // what the module is asked
  bool read;
  bool all_unallocated;
  piece failed;  // when !read
};

void PrintTo(const read_case& given, std::ostream* out) { *out << given.name; }

const read_case read_cases[] = {
    {"an_unallocated_block_is_not_read", 0, 2 * mib, true, {}, true, true, {}},
    {"a_stored_block_is_read", 2 * mib, 2 * mib, true, {{2 * mib, 2 * mib}}, true, false, {}},
    {"only_the_stored_part_of_a_range_is_read",
     mib,
     4 * mib,
     true,
     {{2 * mib, 2 * mib}},
     true,
     false,
     {}},
    {"a_damaged_block_is_read_and_fails",
     5 * mib,
     2 * mib,
     true,
     {{6 * mib, mib}},
     false,
     false,
     {6 * mib, mib}},
    {"without_runs_everything_is_read", mib, 4 * mib, false, {{mib, 4 * mib}}, true, false, {}},
};

class read_with_runs_test : public ::testing::TestWithParam<read_case> {};

TEST_P(read_with_runs_test, asks_the_module_for_stored_and_damaged_blocks_only) {
  const read_case& given = GetParam();
  const scratch_dir files;
  const vhd_builder builder = image_with_every_kind();
  const std::string path = files.write("image.vhd", builder.image());
  const auto module = std::make_shared<const zel_host::loaded_module>(ZEL_VHD_MODULE_FILE);
  const zel_host::opened_set set(module, zel_host::file_sources({path}),
                                 zel_host::image_rule::serve_every_image);
  const auto stream = zel_host::file_stream::open(path);
  const std::vector<zel_host::disk_run> runs =
      given.with_runs ? zel_host::disk_runs(zel_host::read_image_layout(*stream))
                      : std::vector<zel_host::disk_run>{};
  recording_disk disk(*set.disks().front());
  bytes buffer(given.size, 0xaa);
  const zel_host::run_read outcome =
      zel_host::read_with_runs(disk, runs, given.start, buffer.data(), given.size);
  EXPECT_EQ(disk.reads, given.reads);
  EXPECT_EQ(outcome.read, given.read);
  EXPECT_EQ(outcome.all_unallocated, given.all_unallocated);
  if (given.read) {
    const bytes disk_bytes = builder.disk();
    const bytes expected(
        disk_bytes.begin() + static_cast<std::ptrdiff_t>(given.start),
        disk_bytes.begin() + static_cast<std::ptrdiff_t>(given.start + given.size));
    EXPECT_TRUE(buffer == expected);
  } else {
    EXPECT_EQ(piece(outcome.failed_start, outcome.failed_size), given.failed);
  }
}

INSTANTIATE_TEST_SUITE_P(cases, read_with_runs_test, ::testing::ValuesIn(read_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Asked not to fill them, a range wholly in unallocated blocks leaves the buffer alone
// (an output that holds holes has its zeros already); a range partly in one still gets
// its zeros.
TEST(read_with_runs, leaves_the_buffer_of_a_range_wholly_unallocated_when_asked) {
  const scratch_dir files;
  const vhd_builder builder = image_with_every_kind();
  const std::string path = files.write("image.vhd", builder.image());
  const auto stream = zel_host::file_stream::open(path);
  const std::vector<zel_host::disk_run> runs =
      zel_host::disk_runs(zel_host::read_image_layout(*stream));
  const auto module = std::make_shared<const zel_host::loaded_module>(ZEL_VHD_MODULE_FILE);
  const zel_host::opened_set set(module, zel_host::file_sources({path}),
                                 zel_host::image_rule::serve_every_image);
  zel::rwb& disk = *set.disks().front();
  bytes untouched(mib, 0xaa);
  EXPECT_TRUE(
      zel_host::read_with_runs(disk, runs, 4 * mib, untouched.data(), mib, false).all_unallocated);
  EXPECT_TRUE(untouched == bytes(mib, 0xaa));
  bytes partly(2 * mib, 0xaa);
  ASSERT_TRUE(zel_host::read_with_runs(disk, runs, mib, partly.data(), 2 * mib, false).read);
  const bytes disk_bytes = builder.disk();
  EXPECT_TRUE(std::equal(partly.begin(), partly.end(), disk_bytes.begin() + mib));
}

}  // namespace
}  // namespace tool_test
