// zel-vhd convert --jobs: several readers, each with its own virtual disk stream and
// writing its own parts of the output. Nothing the tool writes or says may depend on
// their number.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/statfs.h>

#include "scratch_dir.hpp"
#include "tool_runner.hpp"
#include "vhd_builder.hpp"

namespace tool_test {
namespace {

using test::bytes;
using test::kib;
using test::mib;
using test::vhd_builder;

const char* const job_counts[] = {"1", "2", "5"};

// Bytes in the 4 KiB pieces of `disk` that hold anything but zeros: what a sparse
// output has to allocate.
std::uint64_t data_bytes(const bytes& disk) {
  std::uint64_t total = 0;
  for (std::size_t at = 0; at < disk.size(); at += 4 * kib) {
    const auto piece = disk.begin() + static_cast<std::ptrdiff_t>(at);
    const auto end =
        disk.begin() + static_cast<std::ptrdiff_t>(std::min(at + 4 * kib, disk.size()));
    if (std::any_of(piece, end, [](std::uint8_t byte) { return byte != 0; })) total += 4 * kib;
  }
  return total;
}

// Converts disks of many 1 MiB requests, with data and zeros spread over them, into a
// scratch directory under `output_parent` (empty: the default one).
void check_disks_written_byte_for_byte_with_holes(const std::string& output_parent) {
  const struct {
    const char* name;
    vhd_builder image;
  } cases[] = {
      {"dynamic, blocks out of order, partial last block",
       vhd_builder::dynamic(13 * mib + 512)
           .fill_block(5)
           .fill_block(1)
           .fill_block(2)
           .write(13 * mib, test::counting_bytes(512, 5))},
      {"dynamic, small blocks",
       vhd_builder::dynamic(9 * mib, 512 * kib).fill_block(17).fill_block(3).fill_block(4)},
      {"fixed, data in every third request", vhd_builder::fixed(9 * mib + 77)
                                                 .write(0, test::counting_bytes(3 * kib))
                                                 .write(3 * mib + 100, test::counting_bytes(mib))
                                                 .write(6 * mib - 1, test::counting_bytes(2))
                                                 .write(9 * mib, test::counting_bytes(77))},
      // Zero pieces but for one byte: where the scan for zeros looks first, in the middle,
      // at a piece's last byte, and in short last pieces of both disks.
      {"fixed, one byte of data in pieces of zeros",
       vhd_builder::fixed(3 * mib + 200)
           .write(31, test::counting_bytes(1))
           .write(mib + 2000, test::counting_bytes(1))
           .write(2 * mib + 4095, test::counting_bytes(1))
           .write(3 * mib + 150, test::counting_bytes(1))},
      {"dynamic, one byte in a last piece of 100 bytes",
       vhd_builder::dynamic(2 * mib + 100).write(2 * mib + 99, test::counting_bytes(1, 9))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const scratch_dir inputs;
    const scratch_dir files(output_parent);
    const std::string input = inputs.write("in.vhd", c.image.image());
    const bytes disk = c.image.disk();
    for (const char* jobs : job_counts) {
      SCOPED_TRACE(jobs);
      const std::string sparse = files.path(std::string("sparse-") + jobs);
      const std::string dense = files.path(std::string("dense-") + jobs);
      EXPECT_EQ(run_tool({"convert", "--jobs", jobs, input, sparse}).exit_code, 0);
      EXPECT_EQ(run_tool({"convert", "--jobs", jobs, "--no-sparse", input, dense}).exit_code, 0);
      EXPECT_TRUE(read_file(sparse) == disk);
      EXPECT_TRUE(read_file(dense) == disk);
      EXPECT_LE(allocated_bytes(sparse), data_bytes(disk) + 64 * kib);
      EXPECT_GE(allocated_bytes(dense), disk.size() / 4096 * 4096);
    }
  }
}

TEST(convert_jobs, write_the_disk_byte_for_byte_and_keep_its_holes) {
  check_disks_written_byte_for_byte_with_holes("");
}

// tmpfs takes the writes without allocating each run's blocks first.
TEST(convert_jobs, write_the_disk_byte_for_byte_and_keep_its_holes_on_tmpfs) {
  struct statfs system {};
  if (::statfs("/dev/shm", &system) != 0 || system.f_type != TMPFS_MAGIC) {
    GTEST_SKIP() << "/dev/shm is not a tmpfs on this machine";
  }
  check_disks_written_byte_for_byte_with_holes("/dev/shm");
}

// Standard output takes its bytes in order only: it gets one reader, whatever --jobs.
TEST(convert_jobs, standard_output_gets_the_disk_in_order) {
  const scratch_dir files;
  const vhd_builder image = vhd_builder::dynamic(7 * mib).fill_block(3).fill_block(0).fill_block(2);
  const tool_result result =
      run_tool({"convert", "--jobs", "4", files.write("in.vhd", image.image()), "-"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(as_bytes(result.out) == image.disk());
}

// Blocks of 512 KiB, of which 5 and 7 point past the end of the image: the requests at
// 2 MiB and 3 MiB both fail in their second half, and with several readers the second
// may fail after the first. The message names the first byte that cannot be read,
// however the requests fell to the readers, and nothing is left.
TEST(convert_jobs, a_failure_names_the_first_unreadable_byte_and_removes_the_output) {
  const scratch_dir files;
  vhd_builder image = vhd_builder::dynamic(8 * mib, 512 * kib);
  for (std::uint32_t block = 0; block < 16; ++block) image.fill_block(block);
  const std::string input = files.write(
      "broken.vhd", image.table_entry(5, 0x00FFFFFF).table_entry(7, 0x00FFFFFF).image());
  for (const char* jobs : {"1", "4", "8"}) {
    SCOPED_TRACE(jobs);
    const tool_result result = run_tool({"convert", "--jobs", jobs, input, files.path("out.raw")});
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.err, "zel-vhd: reading disk 1 ('" + input +
                              "') failed at byte offset 2621440 of 8388608: block 5's table "
                              "entry 0x00ffffff puts it at byte 8589934080, past the file's end "
                              "at 8399360; the partial output was removed\n");
    EXPECT_EQ(files.names(), std::vector<std::string>{"broken.vhd"});
  }
}

TEST(convert_jobs, counts_from_1_to_8) {
  const scratch_dir files;
  const std::string input = files.write("in.vhd", vhd_builder::dynamic(mib).image());
  for (const char* jobs : {"0", "9", "many"}) {
    SCOPED_TRACE(jobs);
    const tool_result result = run_tool({"convert", "--jobs", jobs, input, files.path("out.raw")});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.err.find("--jobs"), std::string::npos) << result.err;
    EXPECT_EQ(files.names(), std::vector<std::string>{"in.vhd"});
  }
}

}  // namespace
}  // namespace tool_test
