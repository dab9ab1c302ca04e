// The GUID partition table: a header in sector 1 and a copy (the backup) in the disk's
// last sector, each with a CRC-32 of itself and of the entry array that it points to.
#include <cstdio>
#include <cstring>

#include "host/all_zero.hpp"
#include "host/partitions/crc32.hpp"
#include "host/partitions/table_reading.hpp"

namespace zel_host {
namespace table_reading {
namespace {

// Header fields, by byte offset.
constexpr std::size_t header_size_at = 12;
constexpr std::size_t header_crc_at = 16;
constexpr std::size_t my_sector_at = 24;
constexpr std::size_t backup_sector_at = 32;
constexpr std::size_t first_usable_at = 40;
constexpr std::size_t last_usable_at = 48;
constexpr std::size_t disk_guid_at = 56;
constexpr std::size_t entries_sector_at = 72;
constexpr std::size_t entry_count_at = 80;
constexpr std::size_t entry_size_at = 84;
constexpr std::size_t entries_crc_at = 88;
constexpr std::uint32_t min_header_size = 92;

// Entry fields, by byte offset.
constexpr std::size_t type_guid_at = 0;
constexpr std::size_t own_guid_at = 16;
constexpr std::size_t first_sector_at = 32;
constexpr std::size_t last_sector_at = 40;
constexpr std::size_t name_at = 56;
constexpr std::size_t name_units = 36;  // UTF-16LE code units
constexpr std::uint32_t min_entry_size = 128;

// A GUID's text: its first three fields are little-endian, the last eight bytes are in
// the order stored.
std::string guid_text(const unsigned char* at) {
  char text[37];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned>(le32(at)), static_cast<unsigned>(le16(at + 4)),
                static_cast<unsigned>(le16(at + 6)), at[8], at[9], at[10], at[11], at[12], at[13],
                at[14], at[15]);
  return text;
}

const char* type_name(const std::string& guid) {
  static const struct {
    const char* guid;
    const char* name;
  } known[] = {
      {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI System"},
      {"21686148-6449-6E6F-744E-656564454649", "BIOS boot"},
      {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux filesystem"},
      {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap"},
      {"E6D6D379-F507-44C2-A23C-238F2A3DF928", "Linux LVM"},
      {"A19D880F-05FC-4D3B-A006-743F0F84911E", "Linux RAID"},
      {"4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709", "Linux root (x86-64)"},
      {"933AC7E1-2EB4-4F13-B844-0E14E2AEF915", "Linux home"},
      {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Microsoft basic data"},
      {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved"},
      {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Windows recovery environment"},
      {"48465300-0000-11AA-AA11-00306543ECAC", "Apple HFS/HFS+"},
  };
  for (const auto& type : known) {
    if (guid == type.guid) return type.name;
  }
  return "";
}

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code >> 18);
    out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The entry's UTF-16LE name up to its first NUL, as UTF-8; a lone surrogate becomes
// U+FFFD.
std::string name_text(const unsigned char* at) {
  std::string out;
  for (std::size_t unit = 0; unit < name_units; ++unit) {
    std::uint32_t code = le16(at + 2 * unit);
    if (code == 0) break;
    if (code >= 0xD800 && code < 0xDC00 && unit + 1 < name_units) {
      const std::uint32_t low = le16(at + 2 * (unit + 1));
      if (low >= 0xDC00 && low < 0xE000) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        ++unit;
      }
    }
    append_utf8(out, code >= 0xD800 && code < 0xE000 ? 0xFFFD : code);
  }
  return out;
}

struct gpt_header {
  std::uint64_t backup_sector = 0;
  std::uint64_t first_usable = 0;
  std::uint64_t last_usable = 0;
  std::uint32_t entry_count = 0;
  std::uint32_t entry_size = 0;
  std::string disk_guid;
  std::vector<unsigned char> entries;  // the array, its CRC checked
};

// Reads and checks the header in sector `at` and its entry array, in this order; answers
// what is wrong, or an empty text when the header is sound and fills `header`.
std::string read_header(const sector_reader& disk, std::uint64_t at, gpt_header& header) {
  std::vector<unsigned char> sector;
  if (!disk.read(at, 1, sector)) return "it could not be read";
  const unsigned char* bytes = sector.data();
  // The signature, "EFI PART".
  if (std::memcmp(bytes, "EFI PART", 8) != 0) return "it has no GPT signature";
  // The header covers at least its defined fields, at most its sector.
  const std::uint32_t size = le32(bytes + header_size_at);
  if (size < min_header_size || size > disk.sector_size()) {
    return "its size of " + std::to_string(size) + " bytes is impossible";
  }
  // Its CRC-32 is of the header with the CRC field taken as zero.
  const std::uint32_t stored_crc = le32(bytes + header_crc_at);
  std::memset(sector.data() + header_crc_at, 0, 4);
  if (crc32(bytes, size) != stored_crc) return "its CRC-32 does not match";
  // It knows where it is: a header copied to the wrong place is not this disk's.
  if (le64(bytes + my_sector_at) != at) return "it names another sector as its own";
  // The usable sectors lie within the disk.
  header.first_usable = le64(bytes + first_usable_at);
  header.last_usable = le64(bytes + last_usable_at);
  if (header.first_usable > header.last_usable || header.last_usable >= disk.sectors()) {
    return "its usable sectors do not lie within the disk";
  }
  // Entries of 128 bytes times a power of two, in an array of bounded size.
  header.entry_count = le32(bytes + entry_count_at);
  header.entry_size = le32(bytes + entry_size_at);
  const std::uint32_t multiple = header.entry_size / min_entry_size;
  if (header.entry_size % min_entry_size != 0 || multiple == 0 ||
      (multiple & (multiple - 1)) != 0) {
    return "its entry size of " + std::to_string(header.entry_size) + " bytes is impossible";
  }
  const std::uint64_t array_bytes = std::uint64_t{header.entry_count} * header.entry_size;
  if (array_bytes > max_gpt_entry_bytes) {
    return "it claims " + std::to_string(header.entry_count) + " entries of " +
           std::to_string(header.entry_size) + " bytes, more than " +
           std::to_string(max_gpt_entry_bytes) + " bytes";
  }
  // The entry array lies within the disk and matches its CRC-32.
  const std::uint64_t array_sector = le64(bytes + entries_sector_at);
  const std::uint64_t array_sectors = (array_bytes + disk.sector_size() - 1) / disk.sector_size();
  if (!disk.within(array_sector, array_sectors)) {
    return "its entry array does not lie within the disk";
  }
  if (!disk.read(array_sector, array_sectors, header.entries)) {
    return "its entry array could not be read";
  }
  if (crc32(header.entries.data(), static_cast<std::size_t>(array_bytes)) !=
      le32(bytes + entries_crc_at)) {
    return "the CRC-32 of its entry array does not match";
  }
  header.backup_sector = le64(bytes + backup_sector_at);
  header.disk_guid = guid_text(bytes + disk_guid_at);
  return {};
}

void read_entries(const gpt_header& header, std::uint32_t sector_size, partition_table& table) {
  for (std::uint32_t index = 0; index < header.entry_count; ++index) {
    const unsigned char* entry = header.entries.data() + std::size_t{index} * header.entry_size;
    if (all_zero(entry + type_guid_at, 16)) continue;  // an unused entry
    partition found;
    found.number = index + 1;
    const std::string what = "partition " + std::to_string(found.number);
    const std::uint64_t first = le64(entry + first_sector_at);
    const std::uint64_t last = le64(entry + last_sector_at);  // inclusive
    if (first > last || first < header.first_usable || last > header.last_usable) {
      table.damage.push_back(what + " does not lie within the usable sectors");
      continue;
    }
    found.first_byte = first * sector_size;
    found.length = (last - first + 1) * sector_size;
    found.type = guid_text(entry + type_guid_at);
    found.type_name = type_name(found.type);
    found.guid = guid_text(entry + own_guid_at);
    found.name = name_text(entry + name_at);
    bool clear = true;
    for (const partition& other : table.partitions) {
      if (overlaps(found, other)) {
        table.damage.push_back(what + " overlaps partition " + std::to_string(other.number));
        clear = false;
        break;
      }
    }
    if (clear) table.partitions.push_back(found);
  }
}

}  // namespace

void read_gpt(const sector_reader& disk, partition_table& table) {
  gpt_header primary;
  const std::string primary_fault = read_header(disk, 1, primary);
  if (primary_fault.empty()) {
    // The backup is checked too, so that a damaged one is reported while it can still
    // be rewritten from the primary.
    gpt_header backup;
    const std::string backup_fault = primary.backup_sector == 1
                                         ? "it is the primary header's own sector"
                                         : read_header(disk, primary.backup_sector, backup);
    if (!backup_fault.empty()) {
      table.damage.push_back("the backup GPT header at sector " +
                             std::to_string(primary.backup_sector) +
                             " is damaged: " + backup_fault);
    }
    table.id = primary.disk_guid;
    read_entries(primary, disk.sector_size(), table);
    return;
  }
  table.damage.push_back("the primary GPT header is damaged: " + primary_fault);
  if (disk.sectors() < 2) return;
  const std::uint64_t last = disk.sectors() - 1;
  gpt_header backup;
  const std::string backup_fault = read_header(disk, last, backup);
  if (!backup_fault.empty()) {
    table.damage.push_back("the backup GPT header at sector " + std::to_string(last) +
                           " is damaged too: " + backup_fault);
    return;
  }
  table.damage.push_back("the backup GPT header at sector " + std::to_string(last) +
                         " is used instead");
  table.id = backup.disk_guid;
  read_entries(backup, disk.sector_size(), table);
}

}  // namespace table_reading
}  // namespace zel_host
