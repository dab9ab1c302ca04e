// zel-vhd on files that claim too much or cannot be written: each run ends quickly (the
// runner kills a run that takes more than 60 s and fails the test) with its exit code
// and a clear message, and leaves nothing behind. The plainly unusable inputs (empty
// file, directory, FIFO, device, unreadable file) are in errors_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "scratch_dir.hpp"
#include "tool_runner.hpp"
#include "vhd_builder.hpp"

namespace tool_test {
namespace {

using test::mib;
using test::vhd_builder;

// A 2 KiB dynamic image whose footer claims a disk of `size` bytes: nothing is
// allocated, and every block past the first MiB has its table entry outside the image.
std::string claiming(const scratch_dir& files, std::uint64_t size) {
  return files.write("claims.vhd", vhd_builder::dynamic(mib).footer_u64(40, size).image());
}

const std::string all_sizes = "18446744073709551615";  // --max-size that lets anything pass

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(hostile_files, a_disk_larger_than_the_free_space_is_refused_before_a_dense_copy) {
  const scratch_dir files;
  struct statvfs space {};
  ASSERT_EQ(::statvfs(files.path("").c_str(), &space), 0);
  const std::uint64_t size = std::uint64_t{space.f_bavail} * space.f_frsize * 2 + mib;
  const std::string input = claiming(files, size);
  const std::string output = files.path("out.raw");

  const tool_result result =
      run_tool({"convert", "--no-sparse", "--max-size", std::to_string(size), input, output});
  EXPECT_EQ(result.exit_code, 2);
  const std::string start = "zel-vhd: not enough free space for '" + output + "': it needs ";
  const std::string end =
      " are free (sparse output, without --no-sparse, may need less); the partial output was "
      "removed\n";
  EXPECT_EQ(result.err.rfind(start, 0), 0u) << result.err;
  EXPECT_TRUE(ends_with(result.err, end)) << result.err;
  EXPECT_EQ(files.names(), std::vector<std::string>{"claims.vhd"});
}

// 2^63 bytes is more than any file can hold: the sparse output is refused at once,
// with the reason, instead of reading exabytes of holes.
TEST(hostile_files, a_disk_no_file_can_hold_is_refused_before_a_sparse_copy) {
  const scratch_dir files;
  const std::string input = claiming(files, std::uint64_t{1} << 63);
  const std::string output = files.path("out.raw");

  const tool_result result = run_tool({"convert", "--max-size", all_sizes, input, output});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err, "zel-vhd: the file system of '" + output +
                            "' cannot hold a file of 9223372036854775808 bytes (8.0 EiB): File "
                            "too large; the partial output was removed\n");
  EXPECT_EQ(files.names(), std::vector<std::string>{"claims.vhd"});
}

TEST(hostile_files, a_disk_claiming_exabytes_is_shown_refused_by_cat_and_fails_where_it_is_read) {
  const scratch_dir files;
  const std::uint64_t size = std::uint64_t{1} << 60;
  const std::string input = claiming(files, size);
  const std::string disk = "disk 1 ('" + input + "')";

  const tool_result info = run_tool({"info", input});
  EXPECT_EQ(info.exit_code, 0) << info.err;
  EXPECT_NE(info.out.find("size: 1152921504606846976 bytes (1.0 EiB)"), std::string::npos)
      << info.out;

  const tool_result whole = run_tool({"cat", input});
  EXPECT_EQ(whole.exit_code, 2);
  EXPECT_EQ(whole.err, "zel-vhd: refusing to copy 1152921504606846976 bytes (1.0 EiB) of " + disk +
                           ": more than --max-size 4398046511104 (4.0 TiB); the image may be "
                           "damaged, or raise --max-size to copy it anyway\n");
  EXPECT_EQ(whole.out, "");

  // Its last sector's table entry lies far past the end of the 2 KiB image.
  const std::string last = std::to_string(size - 512);
  const tool_result tail = run_tool({"cat", input, "--offset", last, "--length", "512"});
  EXPECT_EQ(tail.exit_code, 3);
  EXPECT_EQ(tail.err, "zel-vhd: reading " + disk + " failed at byte offset " + last + " of " +
                          std::to_string(size) +
                          ": block 549755813887's table entry lies beyond "
                          "the table read\n");
  EXPECT_EQ(tail.out, "");
}

TEST(hostile_files, an_output_device_that_fills_up_ends_with_the_reason) {
  const scratch_dir files;
  const std::string input =
      files.write("in.vhd", vhd_builder::fixed(mib).write(0, test::counting_bytes(512)).image());

  const tool_result result = run_tool({"convert", "--force", input, "/dev/full"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err,
            "zel-vhd: cannot write '/dev/full': No space left on device; '/dev/full' holds what "
            "was written before\n");
}

// A file of 1 TiB that is one hole: only its last 512 bytes are read, so it is
// rejected at once.
TEST(hostile_files, a_huge_sparse_file_that_is_no_image_is_rejected_at_once) {
  const scratch_dir files;
  const std::string input = files.path("hole.bin");
  const int fd = ::open(input.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const bool made = ::ftruncate(fd, off_t{1} << 40) == 0;
  ::close(fd);
  if (!made) GTEST_SKIP() << "this file system holds no sparse file of 1 TiB";

  const tool_result result = run_tool({"convert", input, files.path("out.raw")});
  EXPECT_EQ(result.exit_code, 1);
  const std::string message = "zel-vhd: no VHD image found: '" + input +
                              "' is left out: its last 512 bytes hold no VHD footer (no cookie "
                              "\"conectix\"): it is not a VHD image, or a fixed one cut short\n";
  EXPECT_EQ(result.err.rfind("Exception in ", 0), 0u) << "the module's log line: " << result.err;
  EXPECT_TRUE(ends_with(result.err, message)) << result.err;
  EXPECT_EQ(files.names(), std::vector<std::string>{"hole.bin"});
}

TEST(hostile_files, a_symbolic_link_loop_cannot_be_opened) {
  const scratch_dir files;
  const std::string loop = files.path("loop.vhd");
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);

  const tool_result result = run_tool({"info", loop});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err, "zel-vhd: cannot open '" + loop + "': Too many levels of symbolic links\n");
}

}  // namespace
}  // namespace tool_test
