/*
 * Reads the structures of a VHD file into an image_layout and answers questions derived from them.
 * The footer and its copy come first, since governing() must pick one of them before the header
 * can be found at its Data Offset, and the table is sought only through that header. The size
 * methods compute afresh from these fields at each call and give 0 where the footer or header they
 * need is missing.
 */
#include "host/layout/image_layout.hpp"

#include <algorithm>
#include <cstring>

#include "zel/plugins/vhd/byte_order.hpp"

namespace zel_host {

namespace {

// Entries read at once: 1 MiB of table.
constexpr std::uint64_t entries_per_read = 256 * 1024;

void read_table(zel::rwb& image, image_layout& layout) {
  const vhd_dynamic_header& header = layout.header->header;
  std::uint64_t wanted = std::max<std::uint64_t>(layout.blocks_needed(), header.max_table_entries);
  if (wanted > largest_read_table) {
    wanted = largest_read_table;
    layout.table_limit = "the table is larger than " + std::to_string(largest_read_table) +
                         " entries; only those were read";
  }
  const std::uint64_t size = layout.file_size;
  // Whole entries between the table's start and the file's end: offset 1536 in a file of 2048
  // bytes leaves 128. The test comes first because the unsigned difference would wrap for an
  // offset past the end.
  const std::uint64_t in_file = header.table_offset >= size ? 0 : (size - header.table_offset) / 4;
  if (in_file < wanted) {
    wanted = in_file;
    layout.table_limit = "the table reaches past the end of the file";
  }
  layout.table.resize(wanted);
  for (std::uint64_t first = 0; first < wanted; first += entries_per_read) {
    const std::uint64_t count = std::min(entries_per_read, wanted - first);
    forget_read_failure();
    if (!image.read(header.table_offset + first * 4, layout.table.data() + first,
                    static_cast<std::uint32_t>(count * 4))) {
      layout.failure = last_read_failure();
      layout.table.resize(first);
      layout.table_limit = "reading the table failed";
      return;
    }
  }
  for (std::uint32_t& entry : layout.table) convert_field(entry);
}

}  // namespace

const footer_look* image_layout::governing() const {
  // The pointer leads into this layout, so it lasts only as long as the layout does, and callers
  // can tell the footer from the copy by its address.
  if (footer && footer->has_cookie) return &*footer;
  // Only dynamic and differencing images start with a copy: the first bytes of a fixed
  // image are its disk's.
  if (copy && copy->has_cookie &&
      (copy->footer.disk_type == vhd_disk_type_dynamic ||
       copy->footer.disk_type == vhd_disk_type_differencing)) {
    return &*copy;
  }
  return nullptr;
}

bool image_layout::is_sparse() const {
  const footer_look* look = governing();
  return look != nullptr && (look->footer.disk_type == vhd_disk_type_dynamic ||
                             look->footer.disk_type == vhd_disk_type_differencing);
}

std::uint64_t image_layout::disk_size() const {
  const footer_look* look = governing();
  return look != nullptr ? look->footer.original_size : 0;
}

std::uint64_t image_layout::blocks_needed() const {
  if (!header || header->header.block_size == 0) return 0;
  const std::uint64_t block = header->header.block_size;
  // A 5 MiB disk in 2 MiB blocks needs 2 + 1 = 3 entries.
  return disk_size() / block + (disk_size() % block != 0);
}

std::uint64_t image_layout::bitmap_span() const {
  if (!header) return 0;
  // One bit for each 512-byte sector makes one byte for 4096 bytes of data: 2 MiB give 512 bytes,
  // one sector. The 64-bit sum keeps a Block Size near 4 GiB from wrapping.
  const std::uint64_t bitmap = (std::uint64_t{header->header.block_size} + 4095) / 4096;
  return (bitmap + vhd_sector_size - 1) / vhd_sector_size * vhd_sector_size;
}

image_layout read_image_layout(zel::rwb& image) {
  use_byte_units(image);
  image_layout layout;
  layout.file_size = image.size();
  if (layout.file_size < sizeof(vhd_footer)) return layout;
  // Cleared before the read, so that a failure found afterwards belongs to this read.
  forget_read_failure();
  layout.footer = look_at_footer(image, layout.file_size - sizeof(vhd_footer));
  if (!layout.footer) layout.failure = last_read_failure();
  if (layout.file_size >= vhd_smallest_image) {
    forget_read_failure();
    layout.copy = look_at_footer(image, 0);
    if (!layout.copy && !layout.failure) layout.failure = last_read_failure();
  }
  if (!layout.is_sparse()) return layout;
  forget_read_failure();
  layout.header = look_at_dynamic_header(image, layout.governing()->footer.data_offset, true);
  if (!layout.header) {
    if (!layout.failure) layout.failure = last_read_failure();
    return layout;
  }
  // With only the 40 bytes that the module reads in the file, the module's reads still
  // follow them: the table is read all the same.
  read_table(image, layout);
  return layout;
}

}  // namespace zel_host
