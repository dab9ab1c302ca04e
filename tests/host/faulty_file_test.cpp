// The faulty-file fixture itself: the bad range fails with EIO, every other byte is the
// image's, other users can read it when the test runs as root, and nothing (mount,
// process, directory) outlives the object, nor a constructor that fails.
#include "faulty_file.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "scratch_dir.hpp"

namespace {

using test_support::faulty_file;

// The seed is fixed, so every run gets the same bytes and a failure can be repeated. Each byte is
// the low 8 bits of one generator output.
std::vector<std::uint8_t> random_bytes(std::size_t size) {
  std::mt19937 generator(11);
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

// Searches the kernel's mount table for the directory between two spaces, which makes it match a
// whole field: "/a/mount" is not found in a line for "/a/mount2".
bool mounted(const std::string& directory) {
  std::ifstream mounts("/proc/self/mounts");
  const std::string text{std::istreambuf_iterator<char>(mounts), std::istreambuf_iterator<char>()};
  return text.find(" " + directory + " ") != std::string::npos;
}

// No child process is left: nbdkit and nbdfuse were both waited for.
bool no_children() {
  int status = 0;
  // With WNOHANG, waitpid gives 0 while a child still runs and a process id for one that ended
  // without being waited for. Only -1 with ECHILD means that there is none.
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

struct bad_range_case {
  const char* name;
  std::uint64_t start;
  std::uint64_t length;
};

// GoogleTest finds this by argument-dependent lookup and prints the case with it in failure
// messages.
void PrintTo(const bad_range_case& range, std::ostream* out) {
  *out << range.name << " [" << range.start << ", +" << range.length << ")";
}

constexpr std::uint64_t image_size = 1024 * 1024 + 1234;  // its last page is partial

class FaultyFile : public ::testing::TestWithParam<bad_range_case> {};

TEST_P(FaultyFile, BadRangeFailsWithEioAndTheRestIsTheImage) {
  if (const std::string reason = test_support::faulty_file_unavailable(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  const tool_test::scratch_dir scratch;
  const auto image = random_bytes(image_size);
  const std::string mount = scratch.path("mount");
  const std::uint64_t bad_start = GetParam().start;
  // A range may reach past the image's end, so the end is clamped. For "ToTheEnd", 1048576 +
  // 1048576 becomes 1049810, which leaves 1234 bad bytes.
  const std::uint64_t bad_end = std::min(bad_start + GetParam().length, image_size);
  {
    // The inner block bounds the fixture's life, so that the checks after it see what its
    // destructor left behind.
    const faulty_file faulty(scratch.write("image", image), mount, "bad.vhd", bad_start,
                             GetParam().length);
    EXPECT_EQ(faulty.path(), mount + "/bad.vhd");
    const int fd = ::open(faulty.path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> buffer(64 * 1024);

    // The first and the last byte of the bad range.
    for (const std::uint64_t position : {bad_start, bad_end - 1}) {
      // Cleared first, so that an EIO left by the previous round cannot satisfy the check below.
      errno = 0;
      EXPECT_EQ(::pread(fd, buffer.data(), 1, static_cast<off_t>(position)), -1) << position;
      EXPECT_EQ(errno, EIO) << position;
    }
    // A read that runs into the range never delivers it: it stops short or fails.
    if (bad_start >= 4096) {
      // Starts one 4096-byte page before the range. The condition above keeps the unsigned
      // subtraction from wrapping when the range starts at 0.
      const ssize_t got = ::pread(fd, buffer.data(), 8192, static_cast<off_t>(bad_start - 4096));
      EXPECT_LT(got, 8192);
      if (got > 0) {
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + got,
                               image.begin() + static_cast<std::ptrdiff_t>(bad_start - 4096)));
      }
    }
    // Everything outside the range, in reads that stay outside it.
    for (const auto& [from, to] :
         {std::pair{std::uint64_t{0}, bad_start}, std::pair{bad_end, image_size}}) {
      // An empty side makes no read: the first for "Start", the second for "ToTheEnd". For
      // "Middle" the second side runs from 327680 to 1049810, which is eleven full buffers and a
      // last read of 1234 bytes.
      for (std::uint64_t position = from; position < to; position += buffer.size()) {
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - position));
        ASSERT_EQ(::pread(fd, buffer.data(), count, static_cast<off_t>(position)),
                  static_cast<ssize_t>(count))
            << position;
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count),
                               image.begin() + static_cast<std::ptrdiff_t>(position)))
            << position;
      }
    }
    // End of file comes exactly at the image's size, even though the last page is partial.
    EXPECT_EQ(::pread(fd, buffer.data(), 1, static_cast<off_t>(image_size)), 0);
    ::close(fd);
    // Also shows that mounted() can find this mount, which gives the opposite check below its
    // meaning.
    EXPECT_TRUE(mounted(mount));
  }
  EXPECT_FALSE(mounted(mount));
  EXPECT_TRUE(no_children());
  EXPECT_EQ(scratch.names(), std::vector<std::string>{"image"});  // the mount point is gone
}

INSTANTIATE_TEST_SUITE_P(Ranges, FaultyFile,
                         ::testing::Values(bad_range_case{"Middle", 256 * 1024, 64 * 1024},
                                           bad_range_case{"Start", 0, 64 * 1024},
                                           bad_range_case{"ToTheEnd", 1024 * 1024, 1 << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FaultyFileAccess, AnotherUserReadsItWhenTheTestRunsAsRoot) {
  if (const std::string reason = test_support::faulty_file_unavailable(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "only root can let another user into the mount";
  const tool_test::scratch_dir scratch;
  const auto image = random_bytes(128 * 1024);
  const faulty_file faulty(scratch.write("image", image), scratch.path("mount"), "bad.vhd",
                           64 * 1024, 4096);
  const pid_t child = ::fork();
  // The child leaves through _exit, which runs no destructors, so only the parent takes down the
  // mount and the scratch directory.
  if (child == 0) {
    constexpr uid_t nobody = 65534;
    std::uint8_t byte = 0;
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups.
    const bool read =
        ::setgroups(0, nullptr) == 0 && ::setgid(nobody) == 0 && ::setuid(nobody) == 0 && [&] {
          // Opened after the switch of user, so that the permission check applies to the new user.
          // Byte 100 lies well before the bad range at 65536.
          const int fd = ::open(faulty.path().c_str(), O_RDONLY);
          return fd >= 0 && ::pread(fd, &byte, 1, 100) == 1;
        }();
    ::_exit(read && byte == image[100] ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "nobody could not read the file";
}

TEST(FaultyFileAccess, AFailedStartThrowsAndLeavesNothing) {
  if (const std::string reason = test_support::faulty_file_unavailable(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  const tool_test::scratch_dir scratch;
  const std::string image = scratch.write("image", random_bytes(4096));
  // A regular file where the mount point should be makes the second case fail later than the
  // first.
  const std::string not_a_directory = scratch.write("file", {1, 2, 3});
  // Fails before anything starts; fails once nbdkit serves and nbdfuse cannot mount.
  for (const auto& [image_path, directory, expected] :
       {std::tuple{scratch.path("missing"), scratch.path("mount"), "cannot stat the image"},
        std::tuple{image, not_a_directory, "nbdfuse ended before it was ready"}}) {
    try {
      const faulty_file faulty(image_path, directory, "bad.vhd", 0, 512);
      // Reached only if the constructor did not throw.
      ADD_FAILURE() << "a faulty file on " << directory;
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
    }
    // Checked after each round: the first must leave no "mount" behind, and the second must not
    // remove the caller's own "file".
    EXPECT_EQ(scratch.names(), (std::vector<std::string>{"file", "image"}));
    EXPECT_TRUE(no_children());
  }
}

}  // namespace
