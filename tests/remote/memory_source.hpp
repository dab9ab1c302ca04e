// A range_source over bytes made up in memory, for the read-ahead cache's tests: byte i
// is a function of i, so any range can be checked; each fetch can be delayed, held or
// failed by the test; every fetch is logged where the test can look at it after the
// cache has destroyed the source.
#ifndef ZEL_TESTS_REMOTE_MEMORY_SOURCE_HPP
#define ZEL_TESTS_REMOTE_MEMORY_SOURCE_HPP

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "host/io/remote/range_source.hpp"

namespace zel_test {

// The object's byte at `offset`.
std::uint8_t byte_at(std::uint64_t offset);
// Whether `bytes` are the object's bytes from `offset`.
bool holds_object(const unsigned char* bytes, std::uint64_t count, std::uint64_t offset);

// What the source did, shared between the test and the source.
struct source_log {
  struct fetch {
    std::size_t lane = 0;
    std::uint64_t offset = 0;
    std::uint64_t count = 0;
  };
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<fetch> fetches;              // in the order they began
  std::vector<std::size_t> lanes_opening;  // open_lane() calls begun
  unsigned in_flight = 0;
  unsigned most_in_flight = 0;
  bool destroyed = false;
  bool destroyed_while_busy = false;

  std::vector<fetch> fetches_now() const;
  // Waits up to 10 s for `done` (called with the mutex held) to answer true; answers it.
  bool wait_until(const std::function<bool()>& done);
  // How many fetches covered byte `offset`.
  std::size_t fetches_of(std::uint64_t offset) const;
};

struct source_behaviour {
  std::uint64_t size = 0;
  std::size_t lanes = 1;
  // Runs on the lane's thread before a fetch's bytes are given: a delay, a gate.
  std::function<void(std::uint64_t offset, std::uint64_t count)> before_fetch;
  // A failure for a fetch, or none.
  std::function<std::optional<zel_host::range_failure>(std::uint64_t offset, std::uint64_t count)>
      failing;
  // Runs in open_lane(); answers a failure to refuse the lane.
  std::function<std::optional<zel_host::range_failure>(std::size_t lane)> opening;
};

class memory_source final : public zel_host::range_source {
 public:
  memory_source(source_behaviour behaviour, std::shared_ptr<source_log> log);
  ~memory_source() override;

  std::uint64_t size() const override { return behaviour.size; }
  std::size_t lanes() const override { return behaviour.lanes; }
  std::optional<zel_host::range_failure> open_lane(std::size_t lane) override;
  std::optional<zel_host::range_failure> fetch(std::size_t lane, void* buffer, std::uint64_t count,
                                               std::uint64_t offset) override;

 private:
  const source_behaviour behaviour;
  const std::shared_ptr<source_log> log;
};

// A gate that holds the threads that pass() until open() (or forever, if never).
class gate {
 public:
  void pass();
  void open();
  // Threads waiting in pass() now.
  unsigned waiting() const;

 private:
  mutable std::mutex mutex;
  std::condition_variable opened;
  bool is_open = false;
  unsigned waiters = 0;
};

}  // namespace zel_test

#endif  // ZEL_TESTS_REMOTE_MEMORY_SOURCE_HPP
