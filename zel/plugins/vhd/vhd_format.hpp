// The VHD structures as they are stored, and the record kept per accepted image.
//
// An image ends with a 512-byte footer. A fixed image holds the virtual disk's bytes
// before it. A dynamic image starts with a copy of the footer and holds, at the
// footer's Data Offset, a dynamic disk header whose Table Offset locates the Block
// Allocation Table; see docs/vhd-format.md for the layout of the blocks.
//
// Every integer is stored big-endian. A structure is read into memory exactly as
// stored and converted once, in place, by to_host_order(); from then on its integer
// fields hold host-order values.
#ifndef ZEL_PLUGINS_VHD_VHD_FORMAT_HPP
#define ZEL_PLUGINS_VHD_VHD_FORMAT_HPP

#include <cstddef>
#include <cstdint>

#include "zel/plugins/vhd/shared_handle.hpp"
#include "zel/rwb.hpp"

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

// Disk Types that are read. Differencing (4) and all others are refused.
constexpr std::uint32_t vhd_disk_type_fixed = 2;
constexpr std::uint32_t vhd_disk_type_dynamic = 3;

// A Block Allocation Table entry for a block that holds no data: it reads as zeros.
// The value is the same in either byte order.
constexpr std::uint32_t vhd_unallocated_block = 0xFFFFFFFF;

// The hard disk footer: the last 512 bytes of every image.
struct vhd_footer {
  char cookie[8];                 //  0: "conectix"
  std::uint32_t features;         //  8: bit 0x2 must be set
  std::uint32_t format_version;   // 12: 0x00010000
  std::uint64_t data_offset;      // 16: dynamic: byte position of the dynamic header
  std::uint32_t time_stamp;       // 24: seconds since 2000-01-01 UTC
  char creator_application[4];    // 28: four characters, not interpreted
  std::uint32_t creator_version;  // 32
  std::uint32_t creator_host_os;  // 36
  std::uint64_t original_size;    // 40: the virtual disk's size in bytes
  std::uint64_t current_size;     // 48: not used
  std::uint8_t disk_geometry[4];  // 56: cylinders (2 bytes), heads, sectors per track
  std::uint32_t disk_type;        // 60: 2 fixed, 3 dynamic, 4 differencing
  std::uint32_t checksum;         // 64: not verified
  std::uint8_t unique_id[16];     // 68
  std::uint8_t saved_state;       // 84
  std::uint8_t reserved[427];     // 85: compared with the copy, otherwise unused

  // Converts the integer fields from stored (big-endian) to host order, in place.
  void to_host_order();
};

// The first 40 bytes of the 1024-byte dynamic disk header; the rest (parent locators
// of differencing images) is never read.
struct vhd_dynamic_header {
  char cookie[8];                   //  0: "cxsparse", not compared
  std::uint64_t data_offset;        //  8: unused
  std::uint64_t table_offset;       // 16: byte position of the Block Allocation Table
  std::uint32_t header_version;     // 24: not verified
  std::uint32_t max_table_entries;  // 28: not used
  std::uint32_t block_size;         // 32: virtual-disk bytes covered by one table entry
  std::uint32_t checksum;           // 36: not verified

  // Converts the integer fields from stored (big-endian) to host order, in place.
  void to_host_order();
};

static_assert(sizeof(vhd_footer) == 512, "the footer is 512 bytes with no gaps");
static_assert(offsetof(vhd_footer, data_offset) == 16, "footer layout");
static_assert(offsetof(vhd_footer, original_size) == 40, "footer layout");
static_assert(offsetof(vhd_footer, disk_type) == 60, "footer layout");
static_assert(offsetof(vhd_footer, saved_state) == 84, "footer layout");
static_assert(offsetof(vhd_footer, reserved) == 85, "footer layout");
static_assert(sizeof(vhd_dynamic_header) == 40, "the kept part of the header is 40 bytes");
static_assert(offsetof(vhd_dynamic_header, table_offset) == 16, "header layout");
static_assert(offsetof(vhd_dynamic_header, block_size) == 32, "header layout");

// What the module keeps of an accepted image. A plain value: copies share the stream.
// Sequences of records are released first to last (std::vector's order), so a host
// sees its streams destroyed in the order it offered them.
struct vhd_info {
  shared_handle<zel::rwb> stream;       // the image's host stream
  vhd_footer footer{};                  // in host order
  vhd_dynamic_header dynamic_header{};  // in host order; dynamic images only
};

#endif  // ZEL_PLUGINS_VHD_VHD_FORMAT_HPP
