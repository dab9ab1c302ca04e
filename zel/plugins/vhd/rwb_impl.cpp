#include "zel/plugins/vhd/rwb_impl.hpp"

#include <algorithm>
#include <cstring>

#include "zel/plugins/vhd/block_map.hpp"
#include "zel/plugins/vhd/byte_order.hpp"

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
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  if (!byte_range(position, count, current_unit, start, end)) return false;
  if (start >= end) return true;

  const std::uint32_t block_size = record.dynamic_header.block_size;
  const std::uint64_t table_offset = record.dynamic_header.table_offset;
  if (block_size == 0) return false;
  // Table positions grow with the range: if the last one fits, all of them do.
  std::uint64_t last_entry = 0;
  if (!table_entry_position(table_offset, (end - 1) / block_size, last_entry)) return false;

  const std::uint64_t span = bitmap_span(block_size);
  zel::rwb& image = *record.stream;
  auto* out = static_cast<unsigned char*>(buffer);
  while (start < end) {
    const std::uint64_t offset_in_sector = start % vhd_sector_size;
    const std::uint64_t length = std::min(vhd_sector_size - offset_in_sector, end - start);

    std::uint32_t entry = 0;
    if (!image.read(table_offset + 4 * (start / block_size), &entry, sizeof entry)) return false;
    if (entry == vhd_unallocated_block) {
      std::memset(out, 0, length);
    } else {
      unsigned char sector[vhd_sector_size];
      const std::uint64_t sector_in_block = start % block_size / vhd_sector_size;
      const std::uint64_t at =
          data_sector_position(big_endian_to_host(entry), span, sector_in_block);
      if (!image.read(at, sector, sizeof sector)) return false;
      std::memcpy(out, sector + offset_in_sector, length);
    }
    out += length;
    start += length;
  }
  return true;
}
