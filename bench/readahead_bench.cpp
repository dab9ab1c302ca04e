// The read-ahead cache (host/io/remote/readahead_cache.hpp) over a link simulated in
// memory: each fetch waits a round trip of D ms before its first byte, then its bytes
// at a rate of 1 GB/s per lane, as a web server D ms away would send them. Readers
// take requests of 256 KiB in turn from one counter, as a copy does, and read 256 MiB
// front to back. Reports bytes per second, the fetches made, the widest window reached
// and the peak bytes held, for round trips of 0, 5, 20 and 50 ms and 4 or 8 lanes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "host/io/remote/readahead_cache.hpp"

namespace {

constexpr std::uint64_t mib = 1024 * 1024;
constexpr std::uint64_t object_size = 256 * mib;
constexpr std::uint64_t request = 256 * 1024;
constexpr int readers = 4;

class simulated_link final : public zel_host::range_source {
 public:
  simulated_link(std::chrono::microseconds round_trip, std::size_t lanes)
      : round_trip(round_trip), lane_count(lanes) {}
  std::uint64_t size() const override { return object_size; }
  std::size_t lanes() const override { return lane_count; }
  std::optional<zel_host::range_failure> open_lane(std::size_t) override {
    std::this_thread::sleep_for(2 * round_trip);  // a connection, then a HEAD
    return std::nullopt;
  }
  std::optional<zel_host::range_failure> fetch(std::size_t, void* buffer, std::uint64_t count,
                                               std::uint64_t offset) override {
    const auto sending = std::chrono::nanoseconds(count);  // 1 byte per ns
    std::this_thread::sleep_for(round_trip + sending);
    std::memset(buffer, static_cast<int>(offset & 0xFF), count);
    return std::nullopt;
  }

 private:
  const std::chrono::microseconds round_trip;
  const std::size_t lane_count;
};

void sequential_copy(benchmark::State& state) {
  const std::chrono::microseconds round_trip(state.range(0) * 1000);
  const auto lanes = static_cast<std::size_t>(state.range(1));
  zel_host::readahead_statistics last;
  for (auto _ : state) {
    zel_host::readahead_cache cache(std::make_unique<simulated_link>(round_trip, lanes));
    std::atomic<std::uint64_t> next{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int reader = 0; reader < readers; ++reader) {
      threads.emplace_back([&] {
        std::vector<unsigned char> bytes(request);
        for (std::uint64_t at; (at = next.fetch_add(request)) < object_size;) {
          std::uint64_t failed_at = 0;
          zel_host::range_failure failure;
          if (cache.read(at, bytes.data(), request, failed_at, failure) != 0) ++failed;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    if (failed != 0) state.SkipWithError("a read failed");
    last = cache.statistics();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * object_size));
  state.counters["fetches"] = static_cast<double>(last.fetches);
  state.counters["fetched_MiB"] = static_cast<double>(last.bytes_fetched) / mib;
  state.counters["widest_window_MiB"] = static_cast<double>(last.widest_window) / mib;
  state.counters["peak_held_MiB"] = static_cast<double>(last.peak_bytes_held) / mib;
}
BENCHMARK(sequential_copy)
    ->ArgsProduct({{0, 5, 20, 50}, {4, 8}})
    ->ArgNames({"round_trip_ms", "lanes"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
