// The layout of a VHD image file as stored, read once for a look of the host's own
// (zel-vhd check and map; later the hosts' holes and reasons): the footer at the end,
// the copy at the start, the whole dynamic disk header and the Block Allocation Table,
// with where each lies in the file. Nothing here depends on the module: the module
// still serves every byte, and this only says what the file holds.
//
// Nothing is read outside the file: a structure that a damaged image places past its end
// is recorded as missing, never read. The table is read in large pieces, not entry by
// entry, so that a table of a million entries costs a few reads.
#ifndef ZEL_HOST_LAYOUT_IMAGE_LAYOUT_HPP
#define ZEL_HOST_LAYOUT_IMAGE_LAYOUT_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/io/read_failure.hpp"
#include "host/session/vhd_look.hpp"
#include "zel/rwb.hpp"

namespace zel_host {

struct image_layout {
  std::uint64_t file_size = 0;
  // The last 512 bytes and the first 512 (for a file of at least 1024 bytes); nullopt
  // where the file is too small or the read failed.
  std::optional<footer_look> footer;
  std::optional<footer_look> copy;
  // The dynamic disk header, whole (1024 bytes), at the Data Offset of the footer that
  // governs (below), for dynamic and differencing images; nullopt when it does not lie
  // in the file, or when a read failed.
  std::optional<dynamic_header_look> header;
  // The table's entries in host order, from entry 0: as many as the disk needs or Max
  // Table Entries gives, whichever is more, less those past the end of the file (empty
  // without a header). When fewer were read, `table_limit` says why.
  std::vector<std::uint32_t> table;
  std::string table_limit;
  // The read that failed, if one did; what it would have given is missing above.
  std::optional<read_failure> failure;

  // The footer that describes the image: the one at the end when it has the cookie,
  // else the copy at the start when that has it and is a dynamic or differencing one's
  // (a dynamic image cut short keeps its copy), else null (not a VHD image).
  const footer_look* governing() const;
  bool has_table() const { return header.has_value(); }
  // Disk Type of the governing footer is dynamic (3) or differencing (4): the image has
  // a header and a table.
  bool is_sparse() const;
  // The disk's size as the module reads it: the governing footer's Original Size.
  std::uint64_t disk_size() const;
  // The number of table entries that the disk's bytes need: Original Size over Block
  // Size, rounded up; 0 without a header or with a Block Size of 0.
  std::uint64_t blocks_needed() const;
  // Bytes of sector bitmap in front of each block's data: Block Size / 4096 rounded up
  // to whole sectors.
  std::uint64_t bitmap_span() const;
};

// Reads the layout of `image` (a host stream over an image file; its unit is set to 1
// byte). Throws nothing but std::bad_alloc.
image_layout read_image_layout(zel::rwb& image);

// The most table entries read: 64 Mi entries (256 MiB of table) cover 128 TiB in 2 MiB
// blocks, far past the largest VHD; a header that claims more is damaged, and reading
// such a table would only cost memory.
constexpr std::uint64_t largest_read_table = std::uint64_t{64} << 20;

}  // namespace zel_host

#endif  // ZEL_HOST_LAYOUT_IMAGE_LAYOUT_HPP
