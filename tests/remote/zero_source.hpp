// A range_source of zeros that allocates nothing when it fetches, for the tests that make
// allocations fail: the only allocations they count are then the cache's own.
#ifndef ZEL_TESTS_REMOTE_ZERO_SOURCE_HPP
#define ZEL_TESTS_REMOTE_ZERO_SOURCE_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "host/io/remote/range_source.hpp"

namespace zel_test {

class zero_source final : public zel_host::range_source {
 public:
  explicit zero_source(std::uint64_t size) : bytes(size) {}
  std::uint64_t size() const override { return bytes; }
  std::size_t lanes() const override { return 1; }
  std::optional<zel_host::range_failure> fetch(std::size_t, void* buffer, std::uint64_t count,
                                               std::uint64_t) override {
    std::fill_n(static_cast<unsigned char*>(buffer), count, 0);
    return std::nullopt;
  }

 private:
  const std::uint64_t bytes;
};

}  // namespace zel_test

#endif  // ZEL_TESTS_REMOTE_ZERO_SOURCE_HPP
