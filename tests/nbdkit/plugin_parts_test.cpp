// The plugin's parts without nbdkit: the zero runs that block status reports, and the
// disks served.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "memory_disk.hpp"
#include "scratch_dir.hpp"
#include "served_disks.hpp"
#include "test_images.hpp"
#include "zero_runs.hpp"

namespace nbd_test {
namespace {

constexpr std::uint64_t piece = zero_run_piece;

// Pieces 0-1 data, 2-4 zeros, 5 data with one nonzero byte at its very end, 6-7 zeros,
// 8 data in its first sector only.
test::bytes pieces_disk() {
  test::bytes disk(9 * piece);
  std::fill(disk.begin(), disk.begin() + 2 * piece, 0x5a);
  disk[6 * piece - 1] = 1;
  disk[8 * piece + zero_run_probe - 1] = 1;
  return disk;
}

TEST(zero_runs, adjacent_pieces_of_one_kind_merge_and_a_single_byte_makes_data) {
  memory_disk disk(pieces_disk());
  std::vector<disk_run> runs;
  ASSERT_TRUE(find_zero_runs(disk, 0, 9 * piece, runs));
  EXPECT_EQ(described(runs), "0+2d 2+3z 5+1d 6+2z 8+1d ");
}

// Pieces are counted from the offset asked for, and the last one may be short: here
// [p + 100, 2p + 100) holds data, and the zeros run on to the end of the range, short
// of piece 5's nonzero last byte.
TEST(zero_runs, a_range_that_starts_and_ends_inside_pieces) {
  memory_disk disk(pieces_disk());
  std::vector<disk_run> runs;
  ASSERT_TRUE(find_zero_runs(disk, piece + 100, 5 * piece - 200, runs));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].offset, piece + 100);
  EXPECT_EQ(runs[0].length, piece);
  EXPECT_FALSE(runs[0].zero);
  EXPECT_EQ(runs[1].offset, 2 * piece + 100);
  EXPECT_EQ(runs[1].length, 4 * piece - 200);
  EXPECT_TRUE(runs[1].zero);
}

// For a client that asks about one extent: the run at the offset, whole, and no read past
// the first piece of the other kind, which ends it.
TEST(zero_runs, the_first_run_only_stops_reading_where_it_ends) {
  const struct {
    std::uint64_t start;
    const char* runs;
    std::uint64_t read_end;  // in pieces
  } cases[] = {{0, "0+2d ", 3}, {2 * piece, "2+3z ", 6}, {6 * piece, "6+2z ", 9}};
  for (const auto& scan : cases) {
    memory_disk disk(pieces_disk());
    std::vector<disk_run> runs;
    ASSERT_TRUE(find_zero_runs(disk, scan.start, static_cast<std::uint32_t>(9 * piece - scan.start),
                               runs, zero_run_scan::first_run));
    EXPECT_EQ(described(runs), scan.runs);
    EXPECT_LE(disk.read_end, scan.read_end * piece) << "from piece " << scan.start / piece;
  }
  memory_disk whole(pieces_disk());
  std::vector<disk_run> runs;
  ASSERT_TRUE(find_zero_runs(whole, 0, 9 * piece, runs, zero_run_scan::whole_range));
  EXPECT_GT(whole.read_end, 8 * piece);  // the last piece's probe
}

TEST(zero_runs, a_failed_read_answers_false_with_the_runs_before_it) {
  memory_disk disk(pieces_disk(), 3 * piece + 1);
  std::vector<disk_run> runs;
  EXPECT_FALSE(find_zero_runs(disk, 0, 9 * piece, runs));
  EXPECT_EQ(described(runs), "0+2d 2+1z ");
  EXPECT_FALSE(find_zero_runs(disk, 3 * piece, piece, runs));
  EXPECT_TRUE(runs.empty());
}

// The disks served, and streams of each, one per borrower, that read its bytes (the pool that lends
// such streams is tested with the host library).
TEST(served_disks, tell_each_disk_and_lend_streams_that_read_it) {
  const tool_test::scratch_dir dir;
  const test::vhd_builder builder = dynamic_image();
  const served_disks disks(ZEL_VHD_MODULE_FILE, {write_image(dir, "fixed.vhd", fixed_image()),
                                                 write_image(dir, "dynamic.vhd", builder)});
  ASSERT_EQ(disks.count(), 2u);
  EXPECT_EQ(disks.size(1), builder.disk_size());
  EXPECT_EQ(disks.origin(1), dir.path("dynamic.vhd"));
  EXPECT_EQ(disks.description(1), "dynamic.vhd");
  const test::bytes expected = builder.disk();
  const zel_host::stream_pool::borrowed first = disks.borrow(1);
  const zel_host::stream_pool::borrowed second = disks.borrow(1);
  EXPECT_NE(&*first, &*second);
  test::bytes buffer(64 * 1024);
  const std::uint64_t at = 2 * test::mib;
  ASSERT_TRUE(second->read(at, buffer.data(), static_cast<std::uint32_t>(buffer.size())));
  EXPECT_TRUE(
      std::equal(buffer.begin(), buffer.end(), expected.begin() + static_cast<std::ptrdiff_t>(at)));
}

}  // namespace
}  // namespace nbd_test
