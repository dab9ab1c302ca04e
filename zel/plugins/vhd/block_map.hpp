// Arithmetic of a dynamic image's Block Allocation Table, with every result checked to
// fit in 64 bits: a hostile image or request must never wrap around to another place.
#ifndef ZEL_PLUGINS_VHD_BLOCK_MAP_HPP
#define ZEL_PLUGINS_VHD_BLOCK_MAP_HPP

#include <cstdint>

#include "zel/plugins/vhd/vhd_format.hpp"

// The byte range [start, end) of `count` units at unit `position`. False when it does
// not fit in 64 bits.
inline bool byte_range(std::uint64_t position, std::uint32_t count, std::uint32_t unit,
                       std::uint64_t& start, std::uint64_t& end) {
  std::uint64_t last_unit = 0;
  return !__builtin_add_overflow(position, count, &last_unit) &&
         !__builtin_mul_overflow(position, unit, &start) &&
         !__builtin_mul_overflow(last_unit, unit, &end);
}

// Byte position of the table entry of block `block`. False when it does not fit.
inline bool table_entry_position(std::uint64_t table_offset, std::uint64_t block,
                                 std::uint64_t& position) {
  std::uint64_t bytes = 0;
  return !__builtin_mul_overflow(block, std::uint64_t{4}, &bytes) &&
         !__builtin_add_overflow(table_offset, bytes, &position);
}

// Bytes taken by the sector bitmap at the start of an allocated block: one bit per
// data sector, rounded up to whole sectors (512 bytes per 2 MiB of block or part).
inline std::uint64_t bitmap_span(std::uint32_t block_size) {
  constexpr std::uint64_t bytes_per_bitmap_sector = std::uint64_t{vhd_sector_size} * 8 * 512;
  return (block_size + bytes_per_bitmap_sector - 1) / bytes_per_bitmap_sector * vhd_sector_size;
}

// Byte position in the image of data sector `sector` of the block that starts at
// sector `block_sector`. Cannot overflow: every term is below 2^42.
inline std::uint64_t data_sector_position(std::uint32_t block_sector, std::uint64_t span,
                                          std::uint64_t sector) {
  return std::uint64_t{block_sector} * vhd_sector_size + span + sector * vhd_sector_size;
}

#endif  // ZEL_PLUGINS_VHD_BLOCK_MAP_HPP
