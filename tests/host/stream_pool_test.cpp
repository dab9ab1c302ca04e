// The stream pool that the mount and the NBD plugin lend their readers' streams from,
// over streams of the module as opened_set makes them.
#include "host/session/stream_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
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

// Requests on many threads at once: no stream is ever lent to two of them, every read is
// right, and the pool makes no more streams than requests ran at once.
TEST(stream_pool, lends_each_request_a_stream_of_its_own) {
  const vhd_builder builder =
      vhd_builder::dynamic(12 * mib).fill_block(5).fill_block(0).allocate(3).fill_block(2).write(
          4 * mib + 1000, test::counting_bytes(777, 9));
  const scratch_dir dir;
  const zel_host::opened_set set(
      std::make_shared<const zel_host::loaded_module>(ZEL_VHD_MODULE_FILE),
      zel_host::file_sources({dir.write("fixed.vhd", vhd_builder::fixed(mib).image()),
                              dir.write("dynamic.vhd", builder.image())}),
      zel_host::image_rule::serve_every_image);
  std::atomic<int> made{0};
  zel_host::stream_pool pool([&] {
    ++made;
    return set.disk_again(1);
  });
  EXPECT_EQ(made, 0);  // none until the first borrow

  constexpr int threads = 8;
  const bytes expected = builder.disk();
  std::mutex lent_mutex;
  std::set<const zel::rwb*> lent, seen;
  int overlaps = 0, wrong = 0;
  std::vector<std::thread> workers;
  for (int thread = 0; thread < threads; ++thread) {
    workers.emplace_back([&, thread] {
      bytes buffer(64 * 1024);
      for (std::uint64_t request = 0; request < 200; ++request) {
        const std::uint64_t at =
            (request * 7 + thread) % (expected.size() / buffer.size()) * buffer.size();
        const zel_host::stream_pool::borrowed stream = pool.borrow();
        {
          const std::lock_guard<std::mutex> lock(lent_mutex);
          overlaps += !lent.insert(&*stream).second;
          seen.insert(&*stream);
        }
        const bool read =
            stream->read(at, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
        const std::lock_guard<std::mutex> lock(lent_mutex);
        wrong += !read || !std::equal(buffer.begin(), buffer.end(),
                                      expected.begin() + static_cast<std::ptrdiff_t>(at));
        lent.erase(&*stream);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_GE(seen.size(), 1u);
  EXPECT_LE(seen.size(), static_cast<std::size_t>(threads));
  EXPECT_EQ(static_cast<std::size_t>(made), seen.size());
}

// A factory that fails: a borrow that needs a new stream passes the failure on, while
// the streams made stay in the pool.
TEST(stream_pool, a_failing_factory_fails_the_borrow) {
  zel_host::stream_pool none(
      []() -> zel_host::owned<zel::rwb> { throw std::runtime_error("no stream"); });
  EXPECT_THROW(none.borrow(), std::runtime_error);

  const scratch_dir dir;
  const zel_host::opened_set set(
      std::make_shared<const zel_host::loaded_module>(ZEL_VHD_MODULE_FILE),
      zel_host::file_sources({dir.write("fixed.vhd", vhd_builder::fixed(mib).image())}),
      zel_host::image_rule::serve_every_image);
  int made = 0;
  zel_host::stream_pool pool([&] {
    if (made++ > 0) throw std::runtime_error("no second stream");
    return set.disk_again(0);
  });
  const zel::rwb* first = nullptr;
  {
    const zel_host::stream_pool::borrowed stream = pool.borrow();
    first = &*stream;
    EXPECT_THROW(pool.borrow(), std::runtime_error);
  }
  const zel_host::stream_pool::borrowed again = pool.borrow();
  EXPECT_EQ(&*again, first);
}

}  // namespace
}  // namespace tool_test
