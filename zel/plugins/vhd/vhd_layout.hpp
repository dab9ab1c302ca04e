// The VHD structures as they are stored: the footer, the dynamic disk header, their
// cookies, the fields' offsets and widths, and the checksum that guards each. Header
// only, with no dependency on the host interfaces, so that the module and the hosts'
// own looks at an image (why it was left out, what `info` shows) read one layout.
//
// An image ends with a 512-byte footer. A fixed image holds the virtual disk's bytes
// before it. A dynamic image starts with a copy of the footer and holds, at the
// footer's Data Offset, a dynamic disk header whose Table Offset locates the Block
// Allocation Table; see docs/vhd-format.md for the layout of the blocks.
//
// Every integer is stored big-endian. A structure is read into memory exactly as
// stored and converted once, in place, by to_host_order(); from then on its integer
// fields hold host-order values.
#ifndef ZEL_PLUGINS_VHD_VHD_LAYOUT_HPP
#define ZEL_PLUGINS_VHD_VHD_LAYOUT_HPP

#include <cstddef>
#include <cstdint>

#include "zel/plugins/vhd/byte_order.hpp"

// The format's unit of addressing: blocks, data sectors and table positions count in
// 512-byte sectors.
constexpr std::uint32_t vhd_sector_size = 512;

// The footer's first 8 bytes.
constexpr char vhd_cookie[] = "conectix";
constexpr std::size_t vhd_cookie_size = 8;

// The only File Format Version read (1.0).
constexpr std::uint32_t vhd_format_version = 0x00010000;

// Features bit that every image must carry ("reserved", always set by writers).
constexpr std::uint32_t vhd_feature_reserved = 0x2;

// The footer and the dynamic header together need at least two sectors: a smaller file
// holds no image.
constexpr std::uint64_t vhd_smallest_image = 2 * vhd_sector_size;

// Disk Types. Fixed and dynamic are read; differencing (4) and all others are refused.
constexpr std::uint32_t vhd_disk_type_fixed = 2;
constexpr std::uint32_t vhd_disk_type_dynamic = 3;
constexpr std::uint32_t vhd_disk_type_differencing = 4;

// A Block Allocation Table entry for a block that holds no data: it reads as zeros.
// The value is the same in either byte order.
constexpr std::uint32_t vhd_unallocated_block = 0xFFFFFFFF;

// Time Stamps count seconds from 2000-01-01 00:00:00 UTC; this is that moment in
// seconds from 1970-01-01 00:00:00 UTC.
constexpr std::uint64_t vhd_time_stamp_epoch = 946684800;

// Creator Host OS values that writers use: "Wi2k" and "Mac ", as big-endian integers.
constexpr std::uint32_t vhd_host_os_windows = 0x5769326B;
constexpr std::uint32_t vhd_host_os_macintosh = 0x4D616320;

// The whole dynamic disk header, of which the structure below holds the first 40
// bytes, and the parts of the rest that name a differencing image's parent.
constexpr char vhd_dynamic_cookie[] = "cxsparse";
constexpr std::size_t vhd_dynamic_header_size = 1024;
constexpr std::size_t vhd_parent_unique_id_offset = 40;  // 16 bytes
constexpr std::size_t vhd_parent_name_offset = 64;       // UTF-16 big-endian
constexpr std::size_t vhd_parent_name_size = 512;

// The hard disk footer: the last 512 bytes of every image.
struct vhd_footer {
  char cookie[8];                 //  0: "conectix"
  std::uint32_t features;         //  8: bit 0x2 must be set
  std::uint32_t format_version;   // 12: 0x00010000
  std::uint64_t data_offset;      // 16: dynamic: byte position of the dynamic header
  std::uint32_t time_stamp;       // 24: seconds since 2000-01-01 UTC
  char creator_application[4];    // 28: four characters, not interpreted
  std::uint32_t creator_version;  // 32: major version in the high 16 bits, minor in the low
  std::uint32_t creator_host_os;  // 36
  std::uint64_t original_size;    // 40: the virtual disk's size in bytes
  std::uint64_t current_size;     // 48: not used by the module
  std::uint8_t disk_geometry[4];  // 56: cylinders (2 bytes, big-endian), heads, sectors per track
  std::uint32_t disk_type;        // 60: 2 fixed, 3 dynamic, 4 differencing
  std::uint32_t checksum;         // 64: not verified by the module
  std::uint8_t unique_id[16];     // 68
  std::uint8_t saved_state;       // 84
  std::uint8_t reserved[427];     // 85: compared with the copy, otherwise unused

  // Converts the integer fields from stored (big-endian) to host order, in place.
  void to_host_order() {
    convert_field(features);
    convert_field(format_version);
    convert_field(data_offset);
    convert_field(time_stamp);
    convert_field(creator_version);
    convert_field(creator_host_os);
    convert_field(original_size);
    convert_field(current_size);
    convert_field(disk_type);
    convert_field(checksum);
  }
};

// The first 40 bytes of the 1024-byte dynamic disk header; the rest (parent locators
// of differencing images) is never read by the module.
struct vhd_dynamic_header {
  char cookie[8];                   //  0: "cxsparse", not compared by the module
  std::uint64_t data_offset;        //  8: unused
  std::uint64_t table_offset;       // 16: byte position of the Block Allocation Table
  std::uint32_t header_version;     // 24: not verified by the module
  std::uint32_t max_table_entries;  // 28: not used by the module
  std::uint32_t block_size;         // 32: virtual-disk bytes covered by one table entry
  std::uint32_t checksum;           // 36: over all 1024 bytes; not verified by the module

  // Converts the integer fields from stored (big-endian) to host order, in place.
  void to_host_order() {
    convert_field(data_offset);
    convert_field(table_offset);
    convert_field(header_version);
    convert_field(max_table_entries);
    convert_field(block_size);
    convert_field(checksum);
  }
};

static_assert(sizeof(vhd_footer) == 512, "the footer is 512 bytes with no gaps");
static_assert(offsetof(vhd_footer, data_offset) == 16, "footer layout");
static_assert(offsetof(vhd_footer, time_stamp) == 24, "footer layout");
static_assert(offsetof(vhd_footer, original_size) == 40, "footer layout");
static_assert(offsetof(vhd_footer, disk_geometry) == 56, "footer layout");
static_assert(offsetof(vhd_footer, disk_type) == 60, "footer layout");
static_assert(offsetof(vhd_footer, checksum) == 64, "footer layout");
static_assert(offsetof(vhd_footer, unique_id) == 68, "footer layout");
static_assert(offsetof(vhd_footer, saved_state) == 84, "footer layout");
static_assert(offsetof(vhd_footer, reserved) == 85, "footer layout");
static_assert(sizeof(vhd_dynamic_header) == 40, "the kept part of the header is 40 bytes");
static_assert(offsetof(vhd_dynamic_header, table_offset) == 16, "header layout");
static_assert(offsetof(vhd_dynamic_header, block_size) == 32, "header layout");
static_assert(offsetof(vhd_dynamic_header, checksum) == 36, "header layout");

// The checksum of a stored structure of `size` bytes whose 4-byte checksum field lies at
// `checksum_offset`: the ones' complement of the sum of all its other bytes. A sum of
// bytes does not depend on their order within a field, so this gives the same over a
// structure converted to host order.
inline std::uint32_t vhd_checksum(const void* structure, std::size_t size,
                                  std::size_t checksum_offset) {
  const auto* bytes = static_cast<const unsigned char*>(structure);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (i < checksum_offset || i >= checksum_offset + 4) sum += bytes[i];
  }
  return ~sum;
}

#endif  // ZEL_PLUGINS_VHD_VHD_LAYOUT_HPP
