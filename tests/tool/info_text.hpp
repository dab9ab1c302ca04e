// The text that zel-vhd info prints, as the tests expect it.
#ifndef ZEL_TESTS_TOOL_INFO_TEXT_HPP
#define ZEL_TESTS_TOOL_INFO_TEXT_HPP

#include <algorithm>
#include <cstdint>
#include <string>

#include "vhd_builder.hpp"

namespace tool_test {

// "4194304 bytes (4.0 MiB)", as info writes the sizes that the tests use (below 1 GiB).
inline std::string size_words(std::uint64_t bytes) {
  if (bytes < test::kib) return std::to_string(bytes) + " bytes (" + std::to_string(bytes) + " B)";
  const std::uint64_t unit = bytes >= test::mib ? test::mib : test::kib;
  const std::uint64_t tenths = bytes * 10 / unit;
  return std::to_string(bytes) + " bytes (" + std::to_string(tenths / 10) + "." +
         std::to_string(tenths % 10) + (unit == test::mib ? " MiB)" : " KiB)");
}

// The lines of an image from the test builder, as its footer and header hold them: the
// creator "zelt" 1.0 on Wi2k, the Unique Id a0 a1 ... af and the Time Stamp 0x2A2A2A2A
// that the builder writes (707406378 s after 2000-01-01, so 2022-06-01T13:46:18Z).
inline std::string builder_image_lines(const test::vhd_builder& image) {
  const test::disk_geometry shape = test::geometry_for(image.disk_size());
  std::string lines =
      std::string("    type: ") + (image.is_dynamic() ? "dynamic" : "fixed") +
      "\n    creator: \"zelt\" 1.0 on Wi2k"
      "\n    uuid: a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf"
      "\n    time stamp: 2022-06-01T13:46:18Z"
      "\n    original size: " +
      size_words(image.disk_size()) + "\n    current size: " + size_words(image.disk_size()) +
      "\n    geometry: " + std::to_string(shape.cylinders) + " cylinders, " +
      std::to_string(shape.heads) + " heads, " + std::to_string(shape.sectors_per_track) +
      " sectors per track\n    saved state: no\n";
  if (image.is_dynamic()) {
    const std::uint64_t block = image.block_size();
    std::uint64_t allocated = 0;
    for (const auto& placed : image.layout().block_positions) {
      allocated += std::min<std::uint64_t>(block, image.disk_size() - placed.first * block);
    }
    lines += "    block size: " + size_words(block) +
             "\n    table entries: " + std::to_string((image.disk_size() + block - 1) / block) +
             "\n    allocated: " + size_words(allocated) + "\n";
  }
  return lines;
}

// The line of check's summary for an image from the test builder: its creator, "zelt",
// is one that qemu-img sizes by the geometry, which falls short of most sizes.
inline std::string builder_check_line(const test::vhd_builder& image) {
  const test::disk_geometry shape = test::geometry_for(image.disk_size());
  const std::uint64_t geometry = test::geometry_disk_size(image.disk_size());
  if (geometry == image.disk_size()) return "    check: no problems found\n";
  return "    check: 1 warning; the first: the Disk Geometry (" + std::to_string(shape.cylinders) +
         "/" + std::to_string(shape.heads) + "/" + std::to_string(shape.sectors_per_track) +
         ") gives " + std::to_string(geometry) + " bytes, the Current Size " +
         std::to_string(image.disk_size()) + "\n";
}

// The lines of disk `number` from `origin`, an image made by `image`, that holds no
// partition table and whose native unit is 512 bytes.
inline std::string plain_disk_lines(int number, const std::string& origin,
                                    const test::vhd_builder& image) {
  return "  disk " + std::to_string(number) + ": " + origin +
         "\n    size: " + size_words(image.disk_size()) + "\n    native unit: 512 bytes\n" +
         builder_image_lines(image) + builder_check_line(image) + "    partition table: none\n";
}

}  // namespace tool_test

#endif  // ZEL_TESTS_TOOL_INFO_TEXT_HPP
