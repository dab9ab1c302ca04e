/*
 * Computes the checksum one byte at a time from a 256-entry table built at compile time.
 */
#include "host/partitions/crc32.hpp"

#include <array>

namespace zel_host {
namespace {

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t index = 0; index < 256; ++index) {
    std::uint32_t value = index;
    // 0xEDB88320 is 0x04C11DB7 with its bits reversed, to suit the right shift.
    for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ ((value & 1) != 0 ? 0xEDB88320u : 0);
    table[index] = value;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> table = make_table();

}  // namespace

std::uint32_t crc32(const unsigned char* bytes, std::size_t length) {
  std::uint32_t value = 0xFFFFFFFFu;
  for (std::size_t index = 0; index < length; ++index) {
    value = table[(value ^ bytes[index]) & 0xFF] ^ (value >> 8);
  }
  // With length 0 the two inversions cancel and the result is 0.
  return value ^ 0xFFFFFFFFu;
}

}  // namespace zel_host
