#include "zel/plugins/vhd/rwb_impl.hpp"

#include <algorithm>
#include <cstring>

#include "zel/plugins/vhd/block_map.hpp"
#include "zel/plugins/vhd/byte_order.hpp"

namespace {

// The copies and fills of a dynamic read call the C library, whose code uses the
// widest moves the processor has. Left to itself, GCC expands a memcpy or memset of a
// size it can bound (here at most 512 bytes) into rep movs or rep stos, which the
// benchmarks measured at up to 2.3 times slower per sector; noipa hides the size.
#if defined(__GNUC__) && !defined(__clang__)
#define ZEL_VHD_LIBRARY_CALL __attribute__((noipa))
#else
#define ZEL_VHD_LIBRARY_CALL __attribute__((noinline))
#endif

ZEL_VHD_LIBRARY_CALL void copy_bytes(unsigned char* out, const unsigned char* from,
                                     std::uint64_t length) {
  std::memcpy(out, from, length);
}

ZEL_VHD_LIBRARY_CALL void fill_zeros(unsigned char* out, std::uint64_t length) {
  std::memset(out, 0, length);
}

}  // namespace

rwb_impl::rwb_impl(const vhd_info& record) : record(record) {}

void rwb_impl::destroy() { delete this; }

const char* rwb_impl::origin() { return record.stream->origin(); }

std::uint32_t rwb_impl::unit() { return current_unit; }

void rwb_impl::set_unit(std::uint32_t unit) {
  if (record.footer.disk_type == vhd_disk_type_fixed) record.stream->set_unit(unit);
  current_unit = unit;
}

bool rwb_impl::read(std::uint64_t position, void* buffer, std::uint32_t count) {
  if (record.footer.disk_type == vhd_disk_type_fixed) return read_fixed(position, buffer, count);
  return read_dynamic(position, buffer, count);
}

std::uint64_t rwb_impl::size() { return record.footer.original_size; }

std::uint32_t rwb_impl::native_unit() { return vhd_sector_size; }

bool rwb_impl::request_a(std::uint32_t, std::uint32_t, std::uint32_t) { return false; }

bool rwb_impl::request_b(std::uint32_t, std::uint32_t, std::uint32_t) { return false; }

bool rwb_impl::read_fixed(std::uint64_t position, void* buffer, std::uint32_t count) {
  // The host stream is shared by every stream made from this record, and the probe
  // left it at 1 byte: state this stream's unit on each read so that the position
  // addresses what the caller meant.
  record.stream->set_unit(current_unit);
  return record.stream->read(position, buffer, count);
}

bool rwb_impl::read_dynamic(std::uint64_t position, void* buffer, std::uint32_t count) {
  // A read of no units touches nothing, wherever it points: true even at a position
  // whose byte offset would not fit in 64 bits.
  if (count == 0) return true;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  if (!byte_range(position, count, current_unit, start, end)) return false;
  if (start >= end) return true;  // unit 0

  const std::uint32_t block_size = record.dynamic_header.block_size;
  const std::uint64_t table_offset = record.dynamic_header.table_offset;
  if (block_size == 0) return false;
  // Table positions grow with the range: if the last one fits, all of them do.
  std::uint64_t last_entry = 0;
  if (!table_entry_position(table_offset, (end - 1) / block_size, last_entry)) return false;

  const std::uint64_t span = bitmap_span(block_size);
  zel::rwb& image = *record.stream;
  auto* out = static_cast<unsigned char*>(buffer);
  // The block and the byte within it go along from sector to sector: a division per
  // block crossed instead of one per sector.
  std::uint64_t block = start / block_size;
  std::uint64_t in_block = start % block_size;
  while (start < end) {
    const std::uint64_t offset_in_sector = start % vhd_sector_size;
    const std::uint64_t length = std::min(vhd_sector_size - offset_in_sector, end - start);

    std::uint32_t entry = 0;
    if (!image.read(table_offset + 4 * block, &entry, sizeof entry)) return false;
    if (entry == vhd_unallocated_block) {
      fill_zeros(out, length);
    } else {
      unsigned char sector[vhd_sector_size];
      const std::uint64_t at =
          data_sector_position(big_endian_to_host(entry), span, in_block / vhd_sector_size);
      if (!image.read(at, sector, sizeof sector)) return false;
      copy_bytes(out, sector + offset_in_sector, length);
    }
    out += length;
    start += length;
    in_block += length;
    if (in_block >= block_size) {
      block += in_block / block_size;
      in_block %= block_size;
    }
  }
  return true;
}
