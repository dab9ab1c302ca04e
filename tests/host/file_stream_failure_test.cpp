// Reads of a file that the system refuses (an unreadable range served through nbdkit
// and nbdfuse) or that has become shorter since it was opened: the file stream answers
// false and records why, for the calling thread and in the set's log, and every byte
// it can still read stays readable, whatever path (window, direct, hole search) the
// read takes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "faulty_file.hpp"
#include "host/io/file_stream.hpp"
#include "host/io/read_failure.hpp"
#include "reads_as.hpp"
#include "scratch_dir.hpp"
#include "vhd_builder.hpp"

namespace tool_test {
namespace {

using test::bytes;
using test::kib;
using test::mib;
using zel_host::file_stream;
using zel_host::owned;
using zel_host::read_failure;

// One read of each path the stream has: through a window (small), straight into the
// buffer (medium), and after a hole search (large).
constexpr std::uint32_t read_sizes[] = {4, 512, 32 * kib, 512 * kib};

TEST(file_stream_failure, an_unreadable_range_fails_with_eio_and_the_rest_still_reads) {
  if (const std::string reason = test_support::faulty_file_unavailable(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  const scratch_dir files;
  const bytes contents = test::counting_bytes(4 * mib, 3);
  constexpr std::uint64_t bad_start = 2 * mib;
  constexpr std::uint64_t bad_length = 64 * kib;
  const test_support::faulty_file faulty(files.write("image", contents), files.path("mount"),
                                         "bad.vhd", bad_start, bad_length);
  zel_host::read_failure_log log;
  const owned<file_stream> stream = file_stream::open(faulty.path(), &log);
  for (const std::uint32_t size : read_sizes) {
    SCOPED_TRACE(size);
    // Good bytes right before and after the range: a window filled for them would
    // reach into it.
    zel_host::forget_read_failure();
    EXPECT_TRUE(reads_as(*stream, contents, bad_start - size, size));
    EXPECT_TRUE(reads_as(*stream, contents, bad_start + bad_length, size));
    EXPECT_FALSE(zel_host::last_read_failure());

    // Reads that touch the range, from its start or from before it.
    for (const std::uint64_t start : {bad_start, bad_start - size / 2}) {
      bytes buffer(size);
      zel_host::forget_read_failure();
      EXPECT_FALSE(stream->read(start, buffer.data(), size)) << start;
      const auto failure = zel_host::last_read_failure();
      ASSERT_TRUE(failure) << start;
      EXPECT_EQ(failure->path, faulty.path());
      EXPECT_EQ(failure->error_number, EIO);
      EXPECT_EQ(failure->reason(), "Input/output error");
      // The first byte that failed lies in the range's first page, at or after `start`.
      EXPECT_GE(failure->offset, std::max(start, bad_start - 4096 + 1));
      EXPECT_LT(failure->offset, bad_start + 4096);
    }
  }
  const auto logged = log.failure_of(faulty.path());
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->error_number, EIO);
}

// The file is cut short after the stream opened it (a sparse file, so that the large
// read's hole search meets the cut too): reads of lost bytes fail with "the file ends
// at byte N", reads of the bytes left still succeed, and the new size is never read
// as zeros.
TEST(file_stream_failure, a_file_cut_short_fails_reads_of_the_lost_bytes) {
  const scratch_dir files;
  const std::string path = files.path("image");
  bytes contents(4 * mib, 0);  // data in the first and last MiB, a hole between
  const bytes data = test::counting_bytes(mib, 7);
  std::copy(data.begin(), data.end(), contents.begin());
  std::copy(data.begin(), data.end(), contents.end() - mib);
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(mib));
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 3 * mib), static_cast<ssize_t>(mib));
    ::close(fd);
  }
  zel_host::read_failure_log log;
  const owned<file_stream> stream = file_stream::open(path, &log);
  constexpr std::uint64_t cut = 1536 * kib;
  ASSERT_EQ(::truncate(path.c_str(), cut), 0);
  EXPECT_EQ(stream->size(), 4 * mib);  // as opened

  for (const std::uint32_t size : read_sizes) {
    SCOPED_TRACE(size);
    EXPECT_TRUE(reads_as(*stream, contents, cut - size, size));
    for (const std::uint64_t start :
         {cut - size / 2, cut + 100 * kib, std::uint64_t{4 * mib} - size}) {
      bytes buffer(size);
      zel_host::forget_read_failure();
      EXPECT_FALSE(stream->read(start, buffer.data(), size)) << start;
      const auto failure = zel_host::last_read_failure();
      ASSERT_TRUE(failure) << start;
      EXPECT_EQ(failure->error_number, 0);
      EXPECT_EQ(failure->file_end, cut);
      EXPECT_EQ(failure->reason(), "the file ends at byte 1572864");
      EXPECT_EQ(failure->offset, std::max(start, cut));
    }
  }
  EXPECT_TRUE(log.failure_of(path));
}

// What a caller gets wrong is refused without a record: only the file's failures are
// recorded.
TEST(file_stream_failure, a_range_past_the_end_as_opened_is_refused_without_a_record) {
  const scratch_dir files;
  zel_host::read_failure_log log;
  const owned<file_stream> stream =
      file_stream::open(files.write("data", test::counting_bytes(4096)), &log);
  std::uint8_t buffer[512];
  zel_host::forget_read_failure();
  EXPECT_FALSE(stream->read(4000, buffer, 512));
  EXPECT_FALSE(zel_host::last_read_failure());
  EXPECT_FALSE(log.failure_of(files.path("data")));
}

// A thread's last failure is its own; the log keeps the first failure of each file,
// whichever thread met it.
TEST(file_stream_failure, the_last_failure_is_per_thread_and_the_log_keeps_the_first_per_file) {
  const scratch_dir files;
  const std::string path = files.write("data", test::counting_bytes(64 * kib));
  zel_host::read_failure_log log;
  const owned<file_stream> stream = file_stream::open(path, &log);
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);

  std::uint8_t buffer[512];
  zel_host::forget_read_failure();
  std::thread other([&] {
    EXPECT_FALSE(stream->read(8192, buffer, 512));
    EXPECT_TRUE(zel_host::last_read_failure());
  });
  other.join();
  EXPECT_FALSE(zel_host::last_read_failure()) << "another thread's failure showed here";
  EXPECT_FALSE(stream->read(1024, buffer, 512));
  ASSERT_TRUE(zel_host::last_read_failure());
  EXPECT_EQ(zel_host::last_read_failure()->offset, 1024u);
  ASSERT_TRUE(log.failure_of(path));
  EXPECT_EQ(log.failure_of(path)->offset, 8192u);  // the first one
  EXPECT_FALSE(log.failure_of(path + "x"));
}

}  // namespace
}  // namespace tool_test
