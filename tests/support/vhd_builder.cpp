/*
 * Assembles the bytes of a VHD image from recorded settings. Setters only store contents,
 * overrides and the order of first allocation; the bytes are made when image() is called, from
 * footer() and, for a dynamic image, layout(), which alone decides where each structure lies.
 * Overrides are laid over the regular fields last, so they win, and do not change what disk()
 * returns. Setters return the builder so that calls chain, and their order matters only where
 * blocks are first allocated or where a later value replaces an earlier one.
 */
#include "vhd_builder.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace test {
namespace {

constexpr std::size_t footer_size = 512;
constexpr std::size_t header_size = 1024;
constexpr std::size_t footer_checksum = 64;
constexpr std::size_t header_checksum = 36;
constexpr std::uint64_t sector = 512;

// Leaves exact multiples as they are: with 512, 1544 gives 2048 and 2048 stays 2048. The multiple
// need not be a power of two, but must not be 0.
std::uint64_t round_up(std::uint64_t value, std::uint64_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

bytes be32(std::uint32_t value) {
  bytes out(4);
  store_be32(out, 0, value);
  return out;
}

bytes be64(std::uint64_t value) {
  bytes out(8);
  store_be64(out, 0, value);
  return out;
}

// Overwrites in place and does not grow the target, so position plus the data's length must lie
// within it.
void put(bytes& target, std::uint64_t position, const bytes& data) {
  std::copy(data.begin(), data.end(), target.begin() + static_cast<std::ptrdiff_t>(position));
}

void put_text(bytes& target, std::uint64_t position, const std::string& text) {
  put(target, position, bytes(text.begin(), text.end()));
}

// Ones' complement of the byte sum, with the checksum field counted as zero.
std::uint32_t checksum(const bytes& structure, std::size_t checksum_offset) {
  // Skipping the four checksum bytes gives the same result whether or not a checksum is already
  // stored. The sum cannot overflow here: 1024 bytes of 255 add up to 261120.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < structure.size(); ++i) {
    if (i < checksum_offset || i >= checksum_offset + 4) sum += structure[i];
  }
  return ~sum;
}

}  // namespace

// Cylinders, heads and sectors per track as writers derive them from the size.
disk_geometry geometry_for(std::uint64_t disk_size) {
  // The cap is the largest geometry the fields can hold, so cylinders still fit 16 bits for larger
  // disks. For 1 MiB, 2048 sectors make 120 tracks of 17, which 4 heads divide into 30 cylinders.
  std::uint64_t total = std::min<std::uint64_t>(disk_size / sector, 65535ull * 16 * 255);
  std::uint64_t per_track = 0, heads = 0, cylinder_heads = 0;
  if (total >= 65535ull * 16 * 63) {
    per_track = 255;
    heads = 16;
    cylinder_heads = total / per_track;
  } else {
    per_track = 17;
    cylinder_heads = total / per_track;
    heads = std::max<std::uint64_t>((cylinder_heads + 1023) / 1024, 4);
    // Heads were rounded up from the tracks, so the first test holds only when the tracks are an
    // exact multiple of 1024, as 4096 tracks with 4 heads; the second catches disks that need more
    // than 16 heads.
    if (cylinder_heads >= heads * 1024 || heads > 16) {
      per_track = 31;
      heads = 16;
      cylinder_heads = total / per_track;
    }
    if (cylinder_heads >= heads * 1024) {
      per_track = 63;
      heads = 16;
      cylinder_heads = total / per_track;
    }
  }
  // Both divisions drop their remainders, so the geometry can describe a slightly smaller disk
  // than the one asked for.
  return {cylinder_heads / heads, heads, per_track};
}

namespace {

bytes geometry(std::uint64_t disk_size) {
  const disk_geometry shape = geometry_for(disk_size);
  return {static_cast<std::uint8_t>(shape.cylinders >> 8),
          static_cast<std::uint8_t>(shape.cylinders), static_cast<std::uint8_t>(shape.heads),
          static_cast<std::uint8_t>(shape.sectors_per_track)};
}

// The map runs in ascending offset order, so where two overrides overlap, the one with the higher
// offset wins.
void apply(bytes& structure, const std::map<std::size_t, bytes>& overrides) {
  for (const auto& [offset, value] : overrides) put(structure, offset, value);
}

}  // namespace

vhd_builder::vhd_builder(bool dynamic_image, std::uint64_t size, std::uint32_t block)
    : dynamic_image(dynamic_image), size(size), block(block) {
  if (!dynamic_image) fixed_data.assign(size, 0);
}

vhd_builder vhd_builder::fixed(std::uint64_t disk_size) { return {false, disk_size, 0}; }

vhd_builder vhd_builder::dynamic(std::uint64_t disk_size, std::uint32_t block_size) {
  // A real block size of 0 would be a divisor in block_count() and write(). An override changes
  // only the stored field, and the builder goes on laying out with its own size.
  if (block_size == 0) throw std::invalid_argument("build with block size 0 via header_u32");
  return {true, disk_size, block_size};
}

// Rounds up, so a partial last block counts. Needs a dynamic builder: a fixed one has block size
// 0, the divisor here.
std::uint32_t vhd_builder::block_count() const {
  return static_cast<std::uint32_t>((size + block - 1) / block);
}

// The order is recorded on first use only, so a block gets one place in the image however often it
// is written. A block is held at full size even where the disk ends inside it.
bytes& vhd_builder::block_data(std::uint32_t index) {
  auto found = blocks.find(index);
  if (found != blocks.end()) return found->second;
  allocation_order.push_back(index);
  return blocks.emplace(index, bytes(block, 0)).first->second;
}

vhd_builder& vhd_builder::write(std::uint64_t offset, const bytes& data) {
  // Checked before anything is stored, so a refused write allocates no block. A range that ends
  // exactly at the disk's end is accepted.
  if (offset + data.size() > size) throw std::out_of_range("write past the virtual disk");
  if (!dynamic_image) {
    put(fixed_data, offset, data);
    return *this;
  }
  // Each round stops at a block boundary: with 2 MiB blocks, 1024 bytes at 2 MiB - 512 put 512
  // bytes at the end of block 0 and 512 at the start of block 1. Empty data allocates nothing.
  for (std::size_t done = 0; done < data.size();) {
    const std::uint64_t at = offset + done;
    const auto index = static_cast<std::uint32_t>(at / block);
    const std::uint64_t in_block = at % block;
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(block - in_block, data.size() - done));
    bytes& target = block_data(index);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(done), length,
                target.begin() + static_cast<std::ptrdiff_t>(in_block));
    done += length;
  }
  return *this;
}

vhd_builder& vhd_builder::allocate(std::uint32_t index) {
  block_data(index);
  return *this;
}

vhd_builder& vhd_builder::fill_block(std::uint32_t index) {
  bytes& target = block_data(index);
  for (std::size_t i = 0; i < target.size(); ++i) target[i] = pattern_byte(index, i);
  return *this;
}

vhd_builder& vhd_builder::footer_u32(std::size_t offset, std::uint32_t value) {
  footer_overrides[offset] = be32(value);
  return *this;
}

vhd_builder& vhd_builder::footer_u64(std::size_t offset, std::uint64_t value) {
  footer_overrides[offset] = be64(value);
  return *this;
}

vhd_builder& vhd_builder::footer_bytes(std::size_t offset, const std::string& text) {
  footer_overrides[offset] = bytes(text.begin(), text.end());
  return *this;
}

vhd_builder& vhd_builder::header_u32(std::size_t offset, std::uint32_t value) {
  header_overrides[offset] = be32(value);
  return *this;
}

vhd_builder& vhd_builder::header_u64(std::size_t offset, std::uint64_t value) {
  header_overrides[offset] = be64(value);
  return *this;
}

vhd_builder& vhd_builder::header_bytes(std::size_t offset, const std::string& text) {
  header_overrides[offset] = bytes(text.begin(), text.end());
  return *this;
}

// Changes the table alone: no block is allocated or moved. A number past the disk's last block
// makes layout() lengthen the table.
vhd_builder& vhd_builder::table_entry(std::uint32_t index, std::uint32_t sector_number) {
  entry_overrides[index] = sector_number;
  return *this;
}

vhd_builder& vhd_builder::every_block_at(std::uint32_t index) {
  // The block must be allocated first, or layout() would have no position for it and at() would
  // throw.
  allocate(index);
  const auto sector = static_cast<std::uint32_t>(layout().block_positions.at(index) / 512);
  const std::uint64_t blocks = block_count();
  for (std::uint64_t other = 0; other < blocks; ++other) {
    if (other != index) entry_overrides[static_cast<std::uint32_t>(other)] = sector;
  }
  return *this;
}

vhd_builder& vhd_builder::break_footer_copy(std::size_t offset) {
  // Flips add up, so naming the same offset twice restores the byte.
  broken_copy_bytes.push_back(offset);
  return *this;
}

vhd_builder& vhd_builder::creator(const std::string& application) {
  creator_application = application;
  return *this;
}

vhd_builder& vhd_builder::trailing(std::size_t count) {
  trailing_bytes = count;
  return *this;
}

vhd_builder& vhd_builder::keep_checksums() {
  recompute_checksums = false;
  return *this;
}

bytes vhd_builder::footer() const {
  bytes out(footer_size, 0);
  put_text(out, 0, "conectix");
  put(out, 8, be32(2));
  put(out, 12, be32(0x00010000));
  // The header follows the 512-byte footer copy directly, so it lies one sector in; a fixed image
  // has no such structure and stores all ones.
  put(out, 16, be64(dynamic_image ? sector : ~std::uint64_t{0}));
  // A constant time stamp, like the constant identifier below, makes equal calls build equal
  // bytes.
  put(out, 24, be32(0x2A2A2A2A));
  put_text(out, 28, creator_application.substr(0, 4));
  put(out, 32, be32(0x00010000));
  put(out, 36, be32(0x5769326B));  // "Wi2k"
  put(out, 40, be64(size));
  put(out, 48, be64(size));
  put(out, 56, geometry(size));
  put(out, 60, be32(dynamic_image ? 3 : 2));
  for (std::size_t i = 0; i < 16; ++i) out[68 + i] = static_cast<std::uint8_t>(0xA0 + i);
  if (recompute_checksums) put(out, footer_checksum, be32(checksum(out, footer_checksum)));
  apply(out, footer_overrides);
  // Computed again after the overrides, so that a changed field does not also give a wrong
  // checksum. A checksum that was itself overridden stays as set.
  if (recompute_checksums && footer_overrides.count(footer_checksum) == 0) {
    put(out, footer_checksum, be32(checksum(out, footer_checksum)));
  }
  return out;
}

vhd_layout vhd_builder::layout() const {
  vhd_layout result;
  result.header_position = footer_size;
  result.table_position = footer_size + header_size;
  std::uint64_t entries = block_count();
  // The map's last key is the highest overridden block: entry 5 on a disk of 2 blocks makes room
  // for 6 entries. The header still stores block_count().
  if (!entry_overrides.empty()) {
    entries = std::max<std::uint64_t>(entries, entry_overrides.rbegin()->first + 1ull);
  }
  // One bitmap bit stands for a 512-byte sector, so a byte covers 4096 bytes of data. A 2 MiB
  // block needs exactly 512 bytes; smaller blocks still take a whole sector.
  result.bitmap_span = round_up((block + 4095ull) / 4096, sector);
  result.table_end = round_up(result.table_position + entries * 4, sector);
  std::uint64_t next = result.table_end;
  // For 4 MiB in 2 MiB blocks the table ends at 2048, so the first allocated block starts there,
  // whatever its number, and the next thing at 2099712.
  for (std::uint32_t index : allocation_order) {
    result.block_positions[index] = next;
    next += round_up(result.bitmap_span + block, sector);
  }
  result.footer_position = next;
  return result;
}

bytes vhd_builder::image() const {
  const bytes end_footer = footer();
  if (!dynamic_image) {
    bytes out = fixed_data;
    out.insert(out.end(), end_footer.begin(), end_footer.end());
    out.resize(out.size() + trailing_bytes, 0);
    return out;
  }
  const vhd_layout where = layout();
  bytes out(where.footer_position + footer_size + trailing_bytes, 0);

  bytes copy = end_footer;
  // Flipped after the checksum was computed, and in the copy only, so the footer at the end stays
  // as built.
  for (std::size_t offset : broken_copy_bytes) copy[offset] ^= 0x01;
  put(out, 0, copy);

  bytes header(header_size, 0);
  put_text(header, 0, "cxsparse");
  put(header, 8, be64(~std::uint64_t{0}));
  put(header, 16, be64(where.table_position));
  put(header, 24, be32(0x00010000));
  put(header, 28, be32(block_count()));
  put(header, 32, be32(block));
  apply(header, header_overrides);
  if (recompute_checksums && header_overrides.count(header_checksum) == 0) {
    put(header, header_checksum, be32(checksum(header, header_checksum)));
  }
  put(out, where.header_position, header);

  // Marks the padding as unallocated too: two entries from 1536 leave 126 further slots before
  // 2048.
  for (std::uint64_t at = where.table_position; at < where.table_end; at += 4) {
    store_be32(out, at, 0xFFFFFFFF);
  }
  for (const auto& [index, position] : where.block_positions) {
    // An entry is the sector number of the block's bitmap, not of its data: position 2048 is
    // stored as 4.
    store_be32(out, where.table_position + 4ull * index,
               static_cast<std::uint32_t>(position / sector));
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(position), where.bitmap_span, 0xFF);
    put(out, position + where.bitmap_span, blocks.at(index));
  }
  // Written after the real entries so that these win; an allocated block's bytes stay in the file
  // even if its entry no longer points to them.
  for (const auto& [index, value] : entry_overrides) {
    store_be32(out, where.table_position + 4ull * index, value);
  }
  put(out, where.footer_position, end_footer);
  return out;
}

bytes vhd_builder::disk() const {
  if (!dynamic_image) return fixed_data;
  bytes out(size, 0);
  for (const auto& [index, data] : blocks) {
    const std::uint64_t start = std::uint64_t{index} * block;
    // A block past the disk's end may have been allocated; without this test, size - start would
    // wrap around below.
    if (start >= size) continue;
    const std::uint64_t length = std::min<std::uint64_t>(block, size - start);
    std::copy_n(data.begin(), length, out.begin() + static_cast<std::ptrdiff_t>(start));
  }
  return out;
}

std::uint64_t geometry_disk_size(std::uint64_t disk_size) {
  const disk_geometry shape = geometry_for(disk_size);
  return shape.cylinders * shape.heads * shape.sectors_per_track * sector;
}

std::uint8_t pattern_byte(std::uint32_t block, std::uint64_t index) {
  // Seven times 512 is a multiple of 256, so without the sector term all sectors of a block would
  // be alike. With it, bytes 0 and 512 of block 0 are 1 and 14. Blocks 256 apart repeat.
  return static_cast<std::uint8_t>((index * 7 + index / 512 * 13 + block * 31 + 1) & 0xFF);
}

bytes counting_bytes(std::size_t count, std::uint8_t first) {
  bytes out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

void store_be32(bytes& image, std::uint64_t position, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    image[position + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

void store_be64(bytes& image, std::uint64_t position, std::uint64_t value) {
  for (int i = 0; i < 8; ++i)
    image[position + i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
}

}  // namespace test
