// The filter's read-ahead parameters turned into the cache's settings, and the values
// refused.
#include "readahead_parameters.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/error.hpp"

namespace {

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = 1024 * kib;

TEST(readahead_parameters, give_a_window_within_the_memory_and_fetches_within_both) {
  struct case_ {
    std::uint64_t memory;
    // nullopt leaves the window to follow from the memory, while 0 is a value of its own and must
    // stay 0.
    std::optional<std::uint64_t> window;
    std::uint64_t largest_window, smallest_fetch, largest_fetch;
  };
  // With no window given, three quarters of the memory is expected: 6 MiB gives 4608 KiB. Both
  // fetch sizes are a quarter of the memory, capped at 2 MiB for the smallest and 8 MiB for the
  // largest: 6 MiB / 4 = 1536 KiB lies under both caps, 16 MiB / 4 = 4 MiB only under the larger.
  const std::vector<case_> cases{
      {64 * mib, std::nullopt, 48 * mib, 2 * mib, 8 * mib},  // the defaults
      {16 * mib, 16 * mib, 16 * mib, 2 * mib, 4 * mib},      // a window of all the memory
      {6 * mib, std::nullopt, 4608 * kib, 1536 * kib, 1536 * kib},
      {1 * mib, std::nullopt, 768 * kib, 256 * kib, 256 * kib},
      {1 * mib + 1000, 0, 0, 256 * kib, 256 * kib},  // no read-ahead; whole 256 KiB
      {4 * 1024 * mib, std::nullopt, 3 * 1024 * mib, 2 * mib, 8 * mib},
  };
  for (const case_& tried : cases) {
    SCOPED_TRACE(tried.memory);
    readahead_parameters parameters;
    parameters.memory = tried.memory;
    parameters.window = tried.window;
    const zel_host::readahead_settings settings = readahead_settings_for(parameters);
    // The bound keeps the odd bytes, though a quarter of 1 MiB + 1000, 262394, is expected as
    // 262144 for the fetches.
    EXPECT_EQ(settings.memory_bound, tried.memory);
    EXPECT_EQ(settings.largest_window, tried.largest_window);
    EXPECT_EQ(settings.smallest_fetch, tried.smallest_fetch);
    EXPECT_EQ(settings.largest_fetch, tried.largest_fetch);
  }
}

TEST(readahead_parameters, refuse_too_little_memory_a_window_past_it_and_too_many_contexts) {
  struct case_ {
    std::uint64_t memory;
    std::optional<std::uint64_t> window;
    std::size_t contexts;
    std::string reason;
  };
  // Each row oversteps one limit by one and keeps the other values acceptable, so the message
  // shows which check refused it. A window equal to the memory is accepted in the test above.
  const std::vector<case_> cases{
      {mib - 1, std::nullopt, 7,
       "zelvhd-memory=1048575 is too little: the read-ahead wants 1M at least"},
      {16 * mib, 16 * mib + 1, 7, "zelvhd-window=16777217 is more than zelvhd-memory=16777216"},
      {64 * mib, std::nullopt, 64, "zelvhd-contexts=64 is more than 63"},
  };
  for (const case_& tried : cases) {
    readahead_parameters parameters;
    parameters.memory = tried.memory;
    parameters.window = tried.window;
    parameters.contexts = tried.contexts;
    try {
      readahead_settings_for(parameters);
      // Reached only if nothing was thrown; without it an accepted row would pass unnoticed.
      ADD_FAILURE() << "accepted: " << tried.reason;
    } catch (const zel_host::error& refused) {
      EXPECT_EQ(refused.what(), tried.reason);
    }
  }
}

}  // namespace
