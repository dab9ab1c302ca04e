// The filter's block status scan over a disk whose reads all succeed, as an image's
// stored data reads under the probe when nothing is refused: pieces are told by their
// bytes, and a scan for one extent reads no piece past the first of the other kind.
#include "stored_runs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "memory_disk.hpp"

namespace nbd_test {
namespace {

constexpr std::uint64_t piece = zero_run_piece;

// Pieces 0-1 data, 2-4 zeros, 5 data, 6-7 zeros.
std::vector<std::uint8_t> pieces_disk() {
  std::vector<std::uint8_t> disk(8 * piece);
  std::fill(disk.begin(), disk.begin() + 2 * piece, 0x5a);
  disk[6 * piece - 1] = 1;
  return disk;
}

TEST(stored_runs, the_first_run_only_stops_reading_where_it_ends) {
  const struct {
    std::uint64_t start;
    zero_run_scan scan;
    const char* runs;
    std::uint64_t read_end;  // in pieces
  } cases[] = {
      {0, zero_run_scan::first_run, "0+2d ", 3},
      {2 * piece, zero_run_scan::first_run, "2+3z ", 6},
      {6 * piece, zero_run_scan::first_run, "6+2z ", 8},
      {0, zero_run_scan::whole_range, "0+2d 2+3z 5+1d 6+2z ", 8},
  };
  for (const auto& scan : cases) {
    SCOPED_TRACE(scan.start / piece);
    memory_disk disk(pieces_disk());
    std::vector<disk_run> runs;
    ASSERT_TRUE(find_stored_runs(
        disk, scan.start, static_cast<std::uint32_t>(8 * piece - scan.start), runs, scan.scan));
    EXPECT_EQ(described(runs), scan.runs);
    EXPECT_EQ(disk.read_end, scan.read_end * piece);
  }
}

}  // namespace
}  // namespace nbd_test
