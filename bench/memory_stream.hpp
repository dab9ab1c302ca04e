// A host stream over bytes in memory, for the benchmarks: a read is a bounds check and
// one memcpy, as in the host's file stream, and every call is counted.
#ifndef ZEL_BENCH_MEMORY_STREAM_HPP
#define ZEL_BENCH_MEMORY_STREAM_HPP

#include <cstdint>
#include <memory>
#include <vector>

#include "zel/rwb.hpp"

namespace bench {

// What the host stream was asked, kept outside it: the module destroys the stream.
struct host_counters {
  std::uint64_t reads = 0;
  std::uint64_t set_units = 0;

  std::uint64_t calls() const { return reads + set_units; }
};

class memory_stream final : public zel::rwb {
 public:
  memory_stream(std::shared_ptr<const std::vector<unsigned char>> bytes, host_counters& counters);

  void destroy() override;
  const char* origin() override;
  std::uint32_t unit() override;
  void set_unit(std::uint32_t unit) override;
  bool read(std::uint64_t position, void* buffer, std::uint32_t count) override;
  std::uint64_t size() override;
  std::uint32_t native_unit() override;
  bool request_a(std::uint32_t word0, std::uint32_t word1, std::uint32_t word2) override;
  bool request_b(std::uint32_t word0, std::uint32_t word1, std::uint32_t word2) override;

 private:
  ~memory_stream() = default;

  const std::shared_ptr<const std::vector<unsigned char>> bytes;
  host_counters& counters;
  std::uint32_t current_unit = 1;
};

}  // namespace bench

#endif  // ZEL_BENCH_MEMORY_STREAM_HPP
