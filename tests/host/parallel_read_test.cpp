// Distinct virtual disk streams of one image, each from its own pass over the disk
// item's streams, read on several threads at once over one file stream, as zel-vhd
// convert reads them. Each thread reads far more than its read-ahead windows hold, so
// they are refilled over and over while the other threads read theirs.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "host/session/loaded_module.hpp"
#include "host/session/opened_set.hpp"
#include "scratch_dir.hpp"
#include "vhd_builder.hpp"

namespace tool_test {
namespace {

using test::bytes;
using test::mib;
using test::vhd_builder;
using zel_host::owned;

constexpr int readers = 4;

// Reads the whole disk twice, starting at a different request for each reader, in
// requests of `request` bytes; counts the requests that failed or delivered wrong bytes.
int wrong_reads(zel::rwb& disk, const bytes& expected, int reader, std::uint32_t request) {
  disk.set_unit(1);  // every reader sets the same unit, which a fixed image's host shares
  const std::uint64_t requests = expected.size() / request;
  bytes buffer(request);
  int wrong = 0;
  for (std::uint64_t step = 0; step < 2 * requests; ++step) {
    const std::uint64_t at = (step + reader * requests / readers) % requests * request;
    if (!disk.read(at, buffer.data(), request) ||
        !std::equal(buffer.begin(), buffer.end(),
                    expected.begin() + static_cast<std::ptrdiff_t>(at)))
      ++wrong;
  }
  return wrong;
}

TEST(parallel_read, streams_of_one_image_read_on_several_threads_deliver_the_disk) {
  bytes data(24 * mib);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = test::pattern_byte(7, i);
  const struct {
    const char* name;
    vhd_builder image;
    std::uint32_t request;
  } cases[] = {
      {"fixed, 1 MiB requests", vhd_builder::fixed(data.size()).write(0, data), mib},
      {"fixed, one sector at a time", vhd_builder::fixed(data.size()).write(0, data), 512},
      {"dynamic, 64 KiB requests", vhd_builder::dynamic(data.size()).write(0, data), 64 * 1024},
  };
  const auto module = std::make_shared<const zel_host::loaded_module>(ZEL_VHD_MODULE_FILE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const scratch_dir files;
    const zel_host::opened_set set(module,
                                   zel_host::file_sources({files.write("in.vhd", c.image.image())}),
                                   zel_host::image_rule::serve_every_image);
    std::vector<owned<zel::rwb>> disks;
    for (int reader = 0; reader < readers; ++reader) disks.push_back(set.disk_again(0));

    std::vector<int> wrong(readers, -1);
    std::vector<std::thread> threads;
    for (int reader = 0; reader < readers; ++reader) {
      threads.emplace_back(
          [&, reader] { wrong[reader] = wrong_reads(*disks[reader], data, reader, c.request); });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(readers, 0));
  }
}

}  // namespace
}  // namespace tool_test
