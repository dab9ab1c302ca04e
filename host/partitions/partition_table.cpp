#include "host/partitions/partition_table.hpp"

#include <cstring>

#include "host/partitions/table_reading.hpp"

namespace zel_host {
namespace table_reading {

sector_reader::sector_reader(zel::rwb& disk, std::uint32_t sector_size)
    : disk(disk), bytes_per_sector(sector_size), count(disk.size() / sector_size) {}

bool sector_reader::read(std::uint64_t first, std::uint64_t length,
                         std::vector<unsigned char>& out) const {
  // The callers read a header or an array of at most max_gpt_entry_bytes: one read.
  if (!within(first, length) || length * bytes_per_sector > max_gpt_entry_bytes) return false;
  out.assign(static_cast<std::size_t>(length * bytes_per_sector), 0);
  disk.set_unit(1);
  const std::uint64_t start = first * bytes_per_sector;
  if (disk.read(start, out.data(), static_cast<std::uint32_t>(out.size()))) return true;
  if (!failed) failed = byte_span{start, out.size()};
  return false;
}

}  // namespace table_reading

namespace {

using table_reading::sector_reader;

constexpr std::size_t mbr_entries = 446;
constexpr std::size_t mbr_signature = 510;

std::uint32_t sector_size_of(zel::rwb& disk) {
  const std::uint32_t native = disk.native_unit();
  const bool power_of_two = native != 0 && (native & (native - 1)) == 0;
  return power_of_two && native >= 512 && native <= 4096 ? native : 512;
}

bool has_signature(const std::vector<unsigned char>& sector) {
  return sector[mbr_signature] == 0x55 && sector[mbr_signature + 1] == 0xAA;
}

// A boot sector of a file system has the signature too, but code or data where the
// entries would be: an entry's status byte is 0x00 or 0x80, nothing else.
bool entries_look_like_mbr(const std::vector<unsigned char>& sector) {
  for (std::size_t slot = 0; slot < 4; ++slot) {
    const unsigned char status = sector[mbr_entries + 16 * slot];
    if (status != 0x00 && status != 0x80) return false;
  }
  return true;
}

// A protective (or hybrid) MBR: an entry of type 0xEE stands for the GPT.
bool protects_gpt(const std::vector<unsigned char>& sector) {
  for (std::size_t slot = 0; slot < 4; ++slot) {
    if (sector[mbr_entries + 16 * slot + 4] == 0xEE) return true;
  }
  return false;
}

bool gpt_signature_at_sector_1(const sector_reader& disk) {
  std::vector<unsigned char> header;
  return disk.read(1, 1, header) && std::memcmp(header.data(), "EFI PART", 8) == 0;
}

}  // namespace

const char* kind_name(table_kind kind) {
  switch (kind) {
    case table_kind::mbr:
      return "mbr";
    case table_kind::gpt:
      return "gpt";
    case table_kind::none:
      break;
  }
  return "none";
}

const partition* partition_table::find(unsigned number) const {
  for (const partition& candidate : partitions) {
    if (candidate.number == number) return &candidate;
  }
  return nullptr;
}

namespace {

void read_table(const sector_reader& sectors, partition_table& table) {
  std::vector<unsigned char> first;
  if (!sectors.read(0, 1, first)) {
    if (sectors.sectors() > 0) table.damage.push_back("the first sector could not be read");
    return;
  }
  if (!has_signature(first) || !entries_look_like_mbr(first)) {
    // No MBR; a GPT whose protective MBR was wiped is still found.
    if (gpt_signature_at_sector_1(sectors)) {
      table.kind = table_kind::gpt;
      table.damage.push_back("the GPT has no protective MBR in the first sector");
      table_reading::read_gpt(sectors, table);
    }
    return;
  }
  if (protects_gpt(first)) {
    table.kind = table_kind::gpt;
    table_reading::read_gpt(sectors, table);
  } else {
    table.kind = table_kind::mbr;
    table_reading::read_mbr(sectors, first, table);
  }
}

}  // namespace

partition_table read_partition_table(zel::rwb& disk) {
  partition_table table;
  table.sector_size = sector_size_of(disk);
  const sector_reader sectors(disk, table.sector_size);
  read_table(sectors, table);
  table.unreadable = sectors.first_failure();
  return table;
}

}  // namespace zel_host
