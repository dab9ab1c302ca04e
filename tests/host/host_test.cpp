// The host library under the tool: the file stream's contract, the open_info's hand-
// over of its streams, and a whole session through the loaded module.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "host/error.hpp"
#include "host/io/file_stream.hpp"
#include "host/session/loaded_module.hpp"
#include "host/session/log_sinks.hpp"
#include "host/session/opened_set.hpp"
#include "host/session/stream_open_info.hpp"
#include "recording_host.hpp"
#include "scratch_dir.hpp"
#include "vhd_builder.hpp"

namespace tool_test {
namespace {

using test::bytes;
using test::mib;
using test::vhd_builder;
using zel_host::owned;

// Position and count scale by the same unit. In bytes, read(10, ..., 5) gives bytes 10 to 14.
// After set_unit(512), read(6, ..., 2) starts at 6 * 512 = 3072 and takes 1024 bytes, which fills
// the buffer and ends exactly at the file's end, 4096. The native unit of 512 is separate from the
// current unit, which starts at 1.
TEST(file_stream, reads_positions_and_counts_in_the_unit_last_set) {
  const scratch_dir files;
  const bytes contents = test::counting_bytes(4096);
  const owned<zel_host::file_stream> stream =
      zel_host::file_stream::open(files.write("data", contents));
  EXPECT_EQ(stream->size(), 4096u);
  EXPECT_EQ(stream->native_unit(), 512u);
  EXPECT_EQ(stream->unit(), 1u);

  std::array<std::uint8_t, 1024> buffer{};
  ASSERT_TRUE(stream->read(10, buffer.data(), 5));
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 5, contents.begin() + 10));

  stream->set_unit(512);
  EXPECT_EQ(stream->unit(), 512u);
  ASSERT_TRUE(stream->read(6, buffer.data(), 2));
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), contents.begin() + 3072));
}

// The buffer starts zeroed and is never reset between the calls, so the one comparison at the end
// covers them all: the refused reads, and the two of zero bytes that succeed.
TEST(file_stream, refuses_ranges_past_the_end_and_leaves_the_buffer_alone) {
  const scratch_dir files;
  const owned<zel_host::file_stream> stream =
      zel_host::file_stream::open(files.write("data", test::counting_bytes(4096)));
  std::array<std::uint8_t, 1024> buffer{};
  stream->set_unit(512);
  // 7 * 512 + 1024 = 4608, while the file ends at 4096. The first of the two sectors does exist,
  // so this also shows that a range is refused whole rather than read in part.
  EXPECT_FALSE(stream->read(7, buffer.data(), 2));                       // one sector past the end
  // 2^55 * 512 is 2^64, which wraps to 0 in 64 bits. A bounds check made after a plain
  // multiplication would take this for a read of the first sector.
  EXPECT_FALSE(stream->read(std::uint64_t{1} << 55, buffer.data(), 1));  // wraps in bytes
  stream->set_unit(1);
  EXPECT_FALSE(stream->read(4095, buffer.data(), 2));
  // 2^64 - 1 + 2 wraps to 1, which would pass a check that only compares the end with the size.
  EXPECT_FALSE(stream->read(~std::uint64_t{0}, buffer.data(), 2));  // end wraps around
  EXPECT_TRUE(stream->read(4096, buffer.data(), 0));
  stream->set_unit(512);
  EXPECT_TRUE(stream->read(std::uint64_t{1} << 55, buffer.data(), 0));  // nothing, anywhere
  EXPECT_EQ(buffer, (std::array<std::uint8_t, 1024>{}));
}

// Position 0 is already the end here, so one byte is refused, while a read of nothing at the end
// succeeds.
TEST(file_stream, an_empty_file_has_size_zero_and_nothing_to_read) {
  const scratch_dir files;
  const owned<zel_host::file_stream> stream = zel_host::file_stream::open(files.write("empty", {}));
  std::uint8_t byte = 0;
  EXPECT_EQ(stream->size(), 0u);
  EXPECT_FALSE(stream->read(0, &byte, 1));
  EXPECT_TRUE(stream->read(0, &byte, 0));
}

// Yields each stream once, in order; the enumerator destroys those it never yielded,
// and a second pass has nothing left to give.
TEST(stream_open_info, hands_its_streams_over_once) {
  // The streams keep a pointer to the log, so it is declared before them and outlives them. They
  // live on the stack, and what the test observes of their ownership is the destroy() that each
  // one records.
  test::event_log events;
  test::recording_stream a({}, "a", &events), b({}, "b", &events), c({}, "c", &events);
  std::vector<owned<zel::rwb>> streams;
  for (zel::rwb* stream : {&a, &b, &c}) streams.push_back(zel_host::own(stream));
  const owned<zel_host::stream_open_info> info =
      zel_host::stream_open_info::make(std::move(streams));

  owned<zel::enumerator<zel::rwb>> first = zel_host::own(info->streams());
  ASSERT_TRUE(first);
  // Whoever calls next() owns the stream it returns. That is why dropping the enumerator below
  // destroys c alone, and why the test itself calls destroy() on a and b at the end.
  EXPECT_EQ(first->next(), &a);
  EXPECT_EQ(first->next(), &b);
  first.reset();
  EXPECT_EQ(events.events, std::vector<std::string>{"destroy c"});

  const owned<zel::enumerator<zel::rwb>> second = zel_host::own(info->streams());
  // The second pass still gets an enumerator rather than null; it is just empty from the start.
  ASSERT_TRUE(second);
  EXPECT_EQ(second->next(), nullptr);
  a.destroy();
  b.destroy();
}

// Members are initialised in the order of their declaration: the directory and the two builders
// must come before the paths, whose initialisers write the image files. The directory is also
// destroyed last.
class session_test : public ::testing::Test {
 protected:
  scratch_dir files;
  const vhd_builder fixed = vhd_builder::fixed(mib).write(0, test::counting_bytes(512, 5));
  const vhd_builder dynamic = vhd_builder::dynamic(4 * mib).fill_block(1);
  const std::string fixed_path = files.write("fixed.vhd", fixed.image());
  const std::string dynamic_path = files.write("dynamic.vhd", dynamic.image());
  const std::string junk_path = files.write("junk.bin", test::counting_bytes(2048));
  const std::shared_ptr<const zel_host::loaded_module> module =
      std::make_shared<const zel_host::loaded_module>(ZEL_VHD_MODULE_FILE);
};

// Disks come in the order of the images, each pass gives new streams in bytes, and the
// streams outlive the set that made them.
TEST_F(session_test, yields_a_disk_per_image_that_outlives_the_set) {
  owned<zel::rwb> first, again;
  {
    // The junk file stands in the middle so that disk numbers and image numbers part: disk 1 is
    // image 2. The rule report_what_is_found lets the set open without it.
    const zel_host::opened_set set(module,
                                   zel_host::file_sources({fixed_path, junk_path, dynamic_path}),
                                   zel_host::image_rule::report_what_is_found);
    EXPECT_EQ(set.item_name(), "Virtual Hard Disks");
    ASSERT_EQ(set.disks().size(), 2u);
    EXPECT_EQ(set.disk_images(), (std::vector<std::size_t>{0, 2}));
    EXPECT_STREQ(set.disks()[0]->origin(), fixed_path.c_str());
    EXPECT_STREQ(set.disks()[1]->origin(), dynamic_path.c_str());
    // The argument counts disks, not images: 1 gives the dynamic image, and 2 throws below
    // although an image 2 exists.
    first = set.disk_again(1);
    again = set.disk_again(1);
    EXPECT_THROW(set.disk_again(2), zel_host::error);
    EXPECT_TRUE(set.module_log().empty());
  }
  EXPECT_NE(first.get(), again.get());
  EXPECT_STREQ(first->origin(), dynamic_path.c_str());
  EXPECT_EQ(first->unit(), 1u);
  // The set is gone by now. The unit is bytes, so one read covers the whole 4 MiB disk, including
  // the blocks that the test never filled.
  bytes disk(dynamic.disk_size());
  ASSERT_TRUE(first->read(0, disk.data(), static_cast<std::uint32_t>(disk.size())));
  EXPECT_TRUE(disk == dynamic.disk());
}

TEST_F(session_test, a_set_without_an_image_is_refused_with_the_modules_reason) {
  // The constructor throws, so there is no set to ask for its log; the module's lines travel in
  // the exception instead.
  try {
    const zel_host::opened_set set(module, zel_host::file_sources({junk_path}),
                                   zel_host::image_rule::report_what_is_found);
    FAIL() << "the module accepted " << junk_path;
  } catch (const zel_host::images_refused& refused) {
    ASSERT_EQ(refused.module_log().size(), 1u);
    // With a start position of 0, rfind can match only at the beginning, so this checks a prefix
    // and leaves the rest of the line open.
    EXPECT_EQ(refused.module_log()[0].rfind("Exception in ", 0), 0u) << refused.module_log()[0];
  }
}

// Sets opened and dropped on some threads while others borrow and read the disks of one
// set: every byte is right, and (in the ThreadSanitizer build) no two threads are in the
// module at once.
TEST_F(session_test, sets_are_opened_and_read_on_many_threads_at_once) {
  const zel_host::opened_set shared(module, zel_host::file_sources({fixed_path, dynamic_path}),
                                    zel_host::image_rule::serve_every_image);
  const bytes expected[] = {fixed.disk(), dynamic.disk()};
  // The threads count their failures here, and the one expectation runs after they have been
  // joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 8; ++thread) {
    threads.emplace_back([&, thread] {
      bytes buffer(64 * 1024);
      for (int round = 0; round < 20; ++round) {
        // Even threads open a set of the dynamic image of their own for each read.
        const bool own_set = thread % 2 == 0;
        // A thread's own set holds just the dynamic image, whose expected bytes are at index 1.
        // Odd threads alternate between the shared disks: thread 1 takes disk 1 in round 0 and
        // disk 0 in round 1.
        const std::size_t disk = own_set ? 1 : static_cast<std::size_t>(thread + round) % 2;
        const auto count = static_cast<std::uint32_t>(buffer.size());
        // Both disk sizes are multiples of the 64 KiB buffer, so no read crosses a disk's end. On
        // the 1 MiB disk, round 16 starts again at 0; the 4 MiB disk is not read that far in 20
        // rounds.
        const std::uint64_t at = static_cast<std::uint64_t>(round) * count % expected[disk].size();
        // Declared before the borrowed stream, so that at the end of each round the stream is
        // given back first and the set it came from is destroyed after it.
        std::optional<zel_host::opened_set> own;
        if (own_set) {
          own.emplace(module, zel_host::file_sources({dynamic_path}),
                      zel_host::image_rule::serve_every_image);
        }
        const zel_host::stream_pool::borrowed stream = own ? own->borrow(0) : shared.borrow(disk);
        wrong += !stream->read(at, buffer.data(), count) ||
                 !std::equal(buffer.begin(), buffer.end(),
                             expected[disk].begin() + static_cast<std::ptrdiff_t>(at));
      }
    });
  }
  // The threads hold references to the shared set, the expected bytes and the counter, so they
  // must end before any of these is read for the verdict or destroyed.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(session_test, a_file_that_cannot_be_opened_is_reported_before_the_module_sees_any) {
  try {
    // The first file opens, so the error must name the second. No module is passed in, and the
    // refusal comes from opening the files alone.
    zel_host::open_files({fixed_path, files.path("missing.vhd")});
    FAIL() << "no error";
  } catch (const zel_host::error& error) {
    EXPECT_EQ(std::string(error.what()),
              "cannot open '" + files.path("missing.vhd") + "': No such file or directory");
  }
}

}  // namespace
}  // namespace tool_test
