// Builds VHD images in memory for tests: fixed or dynamic, any block size, chosen
// blocks allocated with known contents, and any stored field set to a chosen value so
// that each damaged image differs from a valid one in exactly one place.
#ifndef ZEL_TESTS_SUPPORT_VHD_BUILDER_HPP
#define ZEL_TESTS_SUPPORT_VHD_BUILDER_HPP

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace test {

using bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kib = 1024;
constexpr std::uint32_t mib = 1024 * 1024;

// Where the structures of a built dynamic image lie, in bytes from its start.
struct vhd_layout {
  std::uint64_t header_position = 0;  // the dynamic disk header (1024 bytes)
  std::uint64_t table_position = 0;   // the Block Allocation Table
  std::uint64_t table_end = 0;        // end of the table, padded to a whole sector
  std::uint64_t footer_position = 0;  // the footer at the end
  // Byte position of each allocated block's sector bitmap, by block number; the
  // block's data follows the bitmap.
  std::map<std::uint32_t, std::uint64_t> block_positions;
  std::uint64_t bitmap_span = 0;  // bytes of sector bitmap in front of each block's data
};

class vhd_builder {
 public:
  static vhd_builder fixed(std::uint64_t disk_size);
  static vhd_builder dynamic(std::uint64_t disk_size, std::uint32_t block_size = 2 * mib);

  // Virtual-disk contents. For a dynamic image every block that the range touches is
  // allocated. Blocks are placed in the image in the order they are first allocated,
  // so allocating block 3 before block 1 puts block 3 first.
  vhd_builder& write(std::uint64_t offset, const bytes& data);
  // Allocates a dynamic image's block, zero-filled unless written.
  vhd_builder& allocate(std::uint32_t block);
  // Allocates a block and fills it with pattern_byte(block, i) for every byte i.
  vhd_builder& fill_block(std::uint32_t block);

  // Stored values that replace what the builder would write, given in host order and
  // stored big-endian. Footer offsets apply to the footer and to a dynamic image's
  // copy of it; use break_footer_copy() to make the two differ.
  vhd_builder& footer_u32(std::size_t offset, std::uint32_t value);
  vhd_builder& footer_u64(std::size_t offset, std::uint64_t value);
  vhd_builder& footer_bytes(std::size_t offset, const std::string& text);
  vhd_builder& header_u32(std::size_t offset, std::uint32_t value);
  vhd_builder& header_u64(std::size_t offset, std::uint64_t value);
  vhd_builder& header_bytes(std::size_t offset, const std::string& text);
  // A raw table entry for `block` (host order; 0xFFFFFFFF = unallocated).
  vhd_builder& table_entry(std::uint32_t block, std::uint32_t sector);
  // Allocates `block` and points every other table entry at its sectors: each block of
  // the disk then has an entry, so that a reader reads it from the file (a block with
  // none reads as zeros unread), while the image stays one block large. For copies
  // that must last long enough to be watched.
  vhd_builder& every_block_at(std::uint32_t block);
  // Flips one byte of the copy of the footer at the start of a dynamic image.
  vhd_builder& break_footer_copy(std::size_t offset);
  // Four characters naming the program that made the image.
  vhd_builder& creator(const std::string& application);
  // Bytes appended after the footer.
  vhd_builder& trailing(std::size_t count);
  // Leaves the checksums as they are after overrides rather than recomputing them.
  vhd_builder& keep_checksums();

  bytes image() const;
  vhd_layout layout() const;
  // The virtual disk as a reader must see it: disk_size bytes.
  bytes disk() const;

  std::uint64_t disk_size() const { return size; }
  std::uint32_t block_size() const { return block; }
  bool is_dynamic() const { return dynamic_image; }

 private:
  vhd_builder(bool dynamic_image, std::uint64_t size, std::uint32_t block);
  std::uint32_t block_count() const;
  bytes footer() const;
  bytes& block_data(std::uint32_t block);

  bool dynamic_image;
  std::uint64_t size;
  std::uint32_t block;
  std::string creator_application = "zelt";
  std::map<std::size_t, bytes> footer_overrides;
  std::map<std::size_t, bytes> header_overrides;
  std::map<std::uint32_t, std::uint32_t> entry_overrides;
  std::vector<std::size_t> broken_copy_bytes;
  std::size_t trailing_bytes = 0;
  bool recompute_checksums = true;
  std::vector<std::uint32_t> allocation_order;
  std::map<std::uint32_t, bytes> blocks;  // dynamic: contents by block
  bytes fixed_data;                       // fixed: the whole disk
};

// The disk geometry that the builder writes for a disk of `disk_size` bytes, derived
// from the size as writers derive it.
struct disk_geometry {
  std::uint64_t cylinders, heads, sectors_per_track;
};
disk_geometry geometry_for(std::uint64_t disk_size);

// The size of the disk that the geometry written for `disk_size` describes: readers
// that size a disk by its geometry see exactly this many bytes.
std::uint64_t geometry_disk_size(std::uint64_t disk_size);

// The content fill_block() gives byte `index` of block `block`: differs between
// blocks, between sectors and within a sector.
std::uint8_t pattern_byte(std::uint32_t block, std::uint64_t index);

// Bytes of `count` values from `first`, counting up modulo 256.
bytes counting_bytes(std::size_t count, std::uint8_t first = 1);

// Stores `value` big-endian at `position` of `image`.
void store_be32(bytes& image, std::uint64_t position, std::uint32_t value);
void store_be64(bytes& image, std::uint64_t position, std::uint64_t value);

}  // namespace test

#endif  // ZEL_TESTS_SUPPORT_VHD_BUILDER_HPP
