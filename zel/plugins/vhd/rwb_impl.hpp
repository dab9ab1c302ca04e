// The virtual disk stream: reads the virtual disk of one accepted image.
#ifndef ZEL_PLUGINS_VHD_RWB_IMPL_HPP
#define ZEL_PLUGINS_VHD_RWB_IMPL_HPP

#include <cstdint>

#include "zel/plugins/vhd/vhd_format.hpp"
#include "zel/rwb.hpp"

// A fixed image passes every read through to its host stream. A dynamic image is
// translated one 512-byte virtual sector at a time through its Block Allocation
// Table: each sector costs one 4-byte table read and, when its block is allocated,
// one 512-byte read of the image. Nothing is cached and read() allocates nothing.
//
// The stream holds its own copy of the record, so it may outlive the disk item and
// the enumerator that made it. read() changes no state: distinct streams over the
// same image may be read on different threads if their host stream allows it.
class rwb_impl final : public zel::rwb {
 public:
  explicit rwb_impl(const vhd_info& record);

  void destroy() override;
  const char* origin() override;
  std::uint32_t unit() override;
  void set_unit(std::uint32_t unit) override;
  // True when the whole range was delivered. A dynamic read that fails leaves the
  // bytes of the sectors already delivered in `buffer` and the rest untouched; a
  // range or table position that does not fit in 64 bits, or a Block Size of 0,
  // fails before the host stream is read.
  bool read(std::uint64_t position, void* buffer, std::uint32_t count) override;
  std::uint64_t size() override;
  std::uint32_t native_unit() override;
  bool request_a(std::uint32_t word0, std::uint32_t word1, std::uint32_t word2) override;
  bool request_b(std::uint32_t word0, std::uint32_t word1, std::uint32_t word2) override;

 private:
  ~rwb_impl() = default;

  bool read_fixed(std::uint64_t position, void* buffer, std::uint32_t count);
  bool read_dynamic(std::uint64_t position, void* buffer, std::uint32_t count);

  const vhd_info record;
  std::uint32_t current_unit = vhd_sector_size;
};

#endif  // ZEL_PLUGINS_VHD_RWB_IMPL_HPP
