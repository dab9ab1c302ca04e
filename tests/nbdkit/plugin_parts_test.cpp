// The plugin's parts without nbdkit: block status from a disk's runs, and the disks
// served.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "block_status.hpp"
#include "scratch_dir.hpp"
#include "served_disks.hpp"
#include "test_images.hpp"

namespace nbd_test {
namespace {

using zel_host::run_kind;

constexpr std::uint64_t mib = test::mib;

// Blocks of 1 MiB: 0-1 stored (in two places of the file), 2-3 unallocated, 4 stored over
// a hole of the file, 5 unreadable.
const std::vector<zel_host::disk_run> some_runs = {
    {0, mib, run_kind::stored, false, 4096},
    {mib, mib, run_kind::stored, false, 9 * mib},
    {2 * mib, 2 * mib, run_kind::unallocated, true, 0},
    {4 * mib, mib, run_kind::stored, true, 2 * mib},
    {5 * mib, mib, run_kind::unreadable, false, 0},
};

// "0+2d 2+2hz ": each extent's offset and length in MiB (offsets off a MiB in bytes),
// d for data, h for a hole, z for zeros.
std::string described(const std::vector<status_extent>& extents) {
  std::string text;
  for (const status_extent& extent : extents) {
    const auto in_mib = [](std::uint64_t bytes) {
      return bytes % mib == 0 ? std::to_string(bytes / mib) : std::to_string(bytes) + "b";
    };
    text += in_mib(extent.offset) + "+" + in_mib(extent.length) + (extent.hole ? "h" : "") +
            (extent.zero ? "z" : "") + (!extent.hole && !extent.zero ? "d" : "") + " ";
  }
  return text;
}

// Stored runs are data whatever their file offsets, unallocated ones holes of zeros, a
// hole of the file under stored bytes zeros without the hole, unreadable bytes data; the
// answer is cut to the range asked about, and to its first extent for REQ_ONE; bytes
// that no run covers are data.
TEST(block_status, tells_each_run_as_qemu_nbd_does_within_the_range_asked) {
  const struct {
    const char* name;
    std::uint64_t offset;
    std::uint64_t count;
    bool first_only;
    const char* extents;
  } cases[] = {
      {"whole disk", 0, 6 * mib, false, "0+2d 2+2hz 4+1z 5+1d "},
      {"inside runs", mib + 512, 2 * mib, false, "1049088b+1048064bd 2+1049088bhz "},
      {"bytes past the runs are data", 5 * mib, 4 * mib, false, "5+4d "},
      {"one extent from a stored run", 512, 6 * mib, true, "512b+2096640bd "},
      {"one extent from a hole", 3 * mib, 6 * mib, true, "3+1hz "},
      {"without runs, all data", 6 * mib, 512, false, "6+512bd "},
  };
  for (const auto& given : cases) {
    EXPECT_EQ(described(status_extents(some_runs, given.offset, given.count, given.first_only)),
              given.extents)
        << given.name;
  }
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
