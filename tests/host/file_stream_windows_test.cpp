// The file stream's read-ahead windows and bounce buffer: whatever a thread read
// before, from whichever streams, into whatever buffer, each read delivers the file's
// own bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "host/io/file_stream.hpp"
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

bytes random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  bytes contents(size);
  for (auto& byte : contents) byte = static_cast<std::uint8_t>(generator());
  return contents;
}

// Small reads that wander over more places than a thread has windows, in two files
// read in turn, as two disks' table and data reads would, from positions chosen so
// that windows overlap, reach the end of the file and get replaced.
TEST(file_stream_windows, small_reads_from_many_places_of_two_files_deliver_their_bytes) {
  const scratch_dir files;
  const bytes first = random_bytes(3 * mib + 123, 1);
  const bytes second = random_bytes(mib, 2);
  const owned<file_stream> a = file_stream::open(files.write("a", first));
  const owned<file_stream> b = file_stream::open(files.write("b", second));
  std::mt19937 generator(3);
  for (int step = 0; step < 20000; ++step) {
    const bool use_a = step % 3 != 0;
    const bytes& contents = use_a ? first : second;
    const std::size_t size = std::uniform_int_distribution<std::size_t>(1, 16 * kib - 1)(generator);
    // Mostly near a few places, sometimes anywhere.
    const std::uint64_t anchors[] = {0, 64 * kib - 100, contents.size() / 2,
                                     contents.size() - size};
    std::uint64_t start = step % 7 == 0 ? std::uniform_int_distribution<std::uint64_t>(
                                              0, contents.size() - size)(generator)
                                        : anchors[generator() % 4] + generator() % 2048;
    start = std::min<std::uint64_t>(start, contents.size() - size);
    ASSERT_TRUE(reads_as(use_a ? *a : *b, contents, start, size)) << step;
  }
}

// A stream made where a destroyed one lived (the allocator likes to reuse the place)
// must not be served the old stream's windows: each round's first read asks for the
// bytes of the window that served the last round's last read.
TEST(file_stream_windows, a_new_stream_never_sees_the_windows_of_a_destroyed_one) {
  const scratch_dir files;
  for (unsigned round = 0; round < 8; ++round) {
    const bytes contents = random_bytes(256 * kib, round + 10);
    const owned<file_stream> stream =
        file_stream::open(files.write("file" + std::to_string(round), contents));
    for (const std::uint64_t start : {100000u, 0u, 512u, 4096u, 100000u}) {
      ASSERT_TRUE(reads_as(*stream, contents, start, 512)) << round << " " << start;
    }
  }
}

// Large reads go straight to the buffer or, for destinations that the kernel copies
// to slowly, through the bounce buffer in window-sized pieces: every alignment of the
// buffer against the file offset, and sizes around a piece, deliver the same bytes.
TEST(file_stream_windows, large_reads_into_buffers_of_any_alignment_deliver_the_file) {
  const scratch_dir files;
  const bytes contents = random_bytes(2 * mib, 4);
  const owned<file_stream> stream = file_stream::open(files.write("data", contents));
  bytes buffer(mib + 2 * 4096);
  // The buffer's address modulo a page, minus the file offset's, decides the path.
  const std::size_t page_offset = reinterpret_cast<std::uintptr_t>(buffer.data()) % 4096;
  for (const std::size_t distance : {0u, 1u, 16u, 31u, 32u, 63u, 64u, 2048u, 4095u}) {
    for (const std::uint64_t start : {0u, 16u, 4096u + 48u}) {
      for (const std::size_t size : {16 * kib, 64 * kib, 64 * kib + 1, 300 * kib, mib}) {
        const std::size_t offset = (distance + start + 2 * 4096 - page_offset) % 4096;
        unsigned char* out = buffer.data() + offset;
        std::fill(buffer.begin(), buffer.end(), 0xEE);
        ASSERT_TRUE(stream->read(start, out, static_cast<std::uint32_t>(size)));
        EXPECT_TRUE(
            std::equal(out, out + size, contents.begin() + static_cast<std::ptrdiff_t>(start)))
            << distance << " " << start << " " << size;
        EXPECT_EQ(out[size], 0xEE) << "wrote past the range";
      }
    }
  }
}

}  // namespace
}  // namespace tool_test
