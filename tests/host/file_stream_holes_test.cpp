// The file stream's large reads, which fill the holes of a sparse file with zeros
// instead of copying them from the map: every byte of the buffer must still be the
// file's, wherever holes and data begin and end within a read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "host/io/file_stream.hpp"
#include "scratch_dir.hpp"
#include "vhd_builder.hpp"

namespace tool_test {
namespace {

using test::bytes;
using test::kib;
using test::mib;

struct data_run {
  std::uint64_t offset;
  std::uint32_t size;
};

// A file of `size` bytes that holds counting bytes in `runs` and holes (where the file
// system makes them) everywhere else; also answers its contents.
bytes write_sparse(const std::string& path, std::uint64_t size, const std::vector<data_run>& runs) {
  bytes contents(size, 0);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  for (const data_run& run : runs) {
    const bytes data = test::counting_bytes(run.size, static_cast<std::uint8_t>(run.offset));
    std::copy(data.begin(), data.end(), contents.begin() + static_cast<std::ptrdiff_t>(run.offset));
    EXPECT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(run.offset)),
              static_cast<ssize_t>(data.size()));
  }
  ::close(fd);
  return contents;
}

TEST(file_stream_holes, large_reads_deliver_holes_as_zeros_and_data_as_stored) {
  const scratch_dir files;
  const struct {
    const char* name;
    std::uint64_t size;
    std::vector<data_run> runs;
  } layouts[] = {
      {"data, holes, a few bytes of data, data at the end",
       3 * mib,
       {{0, 64 * kib}, {mib + 100, 100}, {3 * mib - 4 * kib, 4 * kib}}},
      {"a hole up to the end of the file", 2 * mib, {{4 * kib, 8 * kib}}},
      {"no hole", mib, {{0, mib}}},
      {"nothing but a hole", mib, {}},
  };
  const struct {
    std::uint64_t start;
    std::uint64_t size;  // capped at the end of the file
  } reads[] = {
      {0, 3 * mib},                  // the whole file
      {64 * kib - 10, 512 * kib},    // from data into a hole
      {128 * kib, 512 * kib},        // within a hole
      {mib - 4 * kib, 600 * kib},    // hole, data, hole
      {mib / 2 + 7, 3 * mib},        // from mid-file to the end
      {mib - 256 * kib, 256 * kib},  // the smallest read that looks for holes
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const std::string path = files.path(std::to_string(layout.size) + layout.name);
    const bytes contents = write_sparse(path, layout.size, layout.runs);
    const zel_host::owned<zel_host::file_stream> stream = zel_host::file_stream::open(path);
    for (const auto& read : reads) {
      if (read.start >= layout.size) continue;
      const std::uint64_t size = std::min(read.size, layout.size - read.start);
      SCOPED_TRACE(read.start);
      bytes buffer(size, 0xEE);  // shows bytes left unwritten where the file holds zeros
      ASSERT_TRUE(stream->read(read.start, buffer.data(), static_cast<std::uint32_t>(size)));
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(),
                             contents.begin() + static_cast<std::ptrdiff_t>(read.start)));
    }
  }
}

}  // namespace
}  // namespace tool_test
