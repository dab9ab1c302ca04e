// A virtual disk in memory for the block status scans of the plugin and the filter, and
// the runs they find in words.
#ifndef ZEL_TESTS_NBDKIT_MEMORY_DISK_HPP
#define ZEL_TESTS_NBDKIT_MEMORY_DISK_HPP

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "zel/rwb.hpp"
#include "zero_runs.hpp"

namespace nbd_test {

// A disk in memory whose reads fail from `unreadable_from` on.
class memory_disk final : public zel::rwb {
 public:
  explicit memory_disk(std::vector<std::uint8_t> contents,
                       std::uint64_t unreadable_from = UINT64_MAX)
      : contents(std::move(contents)), unreadable_from(unreadable_from) {}
  void destroy() override {}
  const char* origin() override { return "memory"; }
  std::uint32_t unit() override { return 1; }
  void set_unit(std::uint32_t) override {}
  bool read(std::uint64_t position, void* buffer, std::uint32_t count) override {
    read_end = std::max(read_end, position + count);
    if (position + count > contents.size() || position + count > unreadable_from) return false;
    std::memcpy(buffer, contents.data() + position, count);
    return true;
  }
  std::uint64_t size() override { return contents.size(); }
  std::uint32_t native_unit() override { return 512; }
  bool request_a(std::uint32_t, std::uint32_t, std::uint32_t) override { return false; }
  bool request_b(std::uint32_t, std::uint32_t, std::uint32_t) override { return false; }

  // The end of the furthest byte asked for.
  std::uint64_t read_end = 0;

 private:
  std::vector<std::uint8_t> contents;
  std::uint64_t unreadable_from;
};

// "0+2d 2+3z ": each run's first piece and length in pieces, d for data, z for zeros.
inline std::string described(const std::vector<disk_run>& runs) {
  std::string text;
  for (const disk_run& run : runs) {
    text += std::to_string(run.offset / zero_run_piece) + "+" +
            std::to_string(run.length / zero_run_piece) + (run.zero ? "z " : "d ");
  }
  return text;
}

}  // namespace nbd_test

#endif  // ZEL_TESTS_NBDKIT_MEMORY_DISK_HPP
