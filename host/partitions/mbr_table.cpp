// The MBR: four 16-byte entries at byte 446 of the first sector. An extended partition
// holds a chain of extended boot records (EBRs), each a sector laid out like an MBR:
// one entry for a logical partition, its start counted from the EBR itself, and one
// linking to the next EBR, its start counted from the extended partition's.
#include <cstdio>
#include <set>

#include "host/partitions/table_reading.hpp"

namespace zel_host {
namespace table_reading {
namespace {

constexpr std::size_t entries_at = 446;
constexpr std::size_t entry_size = 16;

struct mbr_entry {
  unsigned char status;  // 0x80: active (bootable)
  unsigned char type;    // 0: unused
  std::uint64_t first;   // sector, relative as the table's kind says
  std::uint64_t sectors;
};

mbr_entry entry_at(const std::vector<unsigned char>& sector, std::size_t slot) {
  const unsigned char* at = sector.data() + entries_at + entry_size * slot;
  return {at[0], at[4], le32(at + 8), le32(at + 12)};
}

bool unused(const mbr_entry& entry) { return entry.type == 0 || entry.sectors == 0; }

// The types that Linux follows as extended partitions (DOS, Windows LBA, Linux).
bool is_extended(unsigned char type) { return type == 0x05 || type == 0x0F || type == 0x85; }

const char* type_name(unsigned char type) {
  switch (type) {
    case 0x01:
      return "FAT12";
    case 0x04:
      return "FAT16 <32M";
    case 0x05:
      return "Extended";
    case 0x06:
      return "FAT16";
    case 0x07:
      return "HPFS/NTFS/exFAT";
    case 0x0B:
      return "W95 FAT32";
    case 0x0C:
      return "W95 FAT32 (LBA)";
    case 0x0E:
      return "W95 FAT16 (LBA)";
    case 0x0F:
      return "W95 Ext'd (LBA)";
    case 0x27:
      return "Hidden NTFS WinRE";
    case 0x82:
      return "Linux swap";
    case 0x83:
      return "Linux";
    case 0x85:
      return "Linux extended";
    case 0x8E:
      return "Linux LVM";
    case 0xA5:
      return "FreeBSD";
    case 0xEE:
      return "GPT";
    case 0xEF:
      return "EFI (FAT-12/16/32)";
    case 0xFD:
      return "Linux raid autodetect";
    default:
      return "";
  }
}

std::string hex_byte(unsigned char value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02x", value);
  return text;
}

class mbr_reader {
 public:
  mbr_reader(const sector_reader& disk, partition_table& table) : disk(disk), table(table) {}

  void read_primary(const std::vector<unsigned char>& first_sector) {
    char id[11];
    std::snprintf(id, sizeof id, "0x%08x", static_cast<unsigned>(le32(first_sector.data() + 440)));
    table.id = id;
    unsigned extended = 0;  // the number of the first extended partition
    for (std::size_t slot = 0; slot < 4; ++slot) {
      const mbr_entry entry = entry_at(first_sector, slot);
      if (unused(entry)) continue;
      const unsigned number = static_cast<unsigned>(slot + 1);
      const std::string what = "partition " + std::to_string(number);
      if (!disk.within(entry.first, entry.sectors)) {
        damaged(what + " reaches past the end of the disk");
        continue;
      }
      if (!add(number, entry, entry.first, what, 0) || !is_extended(entry.type)) continue;
      if (extended == 0) {
        extended = number;
      } else {
        damaged(what + " is a second extended partition; only the first is read");
      }
    }
    if (extended != 0) read_logical(extended);
  }

 private:
  // Follows the chain of EBRs of the extended partition numbered `number`.
  void read_logical(unsigned number) {
    const partition container = *table.find(number);
    const std::uint64_t size = disk.sector_size();
    const std::uint64_t base = container.first_byte / size;
    const std::uint64_t end = base + container.length / size;
    std::set<std::uint64_t> visited;
    std::uint64_t record = base;
    unsigned next_number = 5;
    std::vector<unsigned char> sector;
    for (unsigned links = 0;; ++links) {
      const std::string where = "the extended boot record at sector " + std::to_string(record);
      if (links == max_logical_partitions) {
        damaged("the chain of extended boot records goes on past " +
                std::to_string(max_logical_partitions) + " links; the rest is not read");
        return;
      }
      if (!visited.insert(record).second) {
        damaged("the chain of extended boot records loops back to sector " +
                std::to_string(record));
        return;
      }
      if (!disk.read(record, 1, sector)) {
        damaged(where + " could not be read");
        return;
      }
      if (sector[510] != 0x55 || sector[511] != 0xAA) {
        damaged(where + " has no 0x55AA signature");
        return;
      }
      bool linked = false;
      std::uint64_t next = 0;
      for (std::size_t slot = 0; slot < 4; ++slot) {
        const mbr_entry entry = entry_at(sector, slot);
        if (unused(entry)) continue;
        if (is_extended(entry.type)) {
          if (!linked) next = entry.first;
          linked = true;
          continue;
        }
        const unsigned logical = next_number++;
        const std::string what = "logical partition " + std::to_string(logical);
        const std::uint64_t first = record + entry.first;
        if (first > end || entry.sectors > end - first) {
          damaged(what + " lies outside its extended partition");
          continue;
        }
        add(logical, entry, first, what, number);
      }
      if (!linked) return;
      if (next >= end - base) {
        damaged(where + " links to sector " + std::to_string(base + next) +
                ", outside the extended partition");
        return;
      }
      record = base + next;
    }
  }

  // Adds a partition unless it overlaps one already listed (other than `container`,
  // the extended partition holding a logical one); answers whether it was added.
  bool add(unsigned number, const mbr_entry& entry, std::uint64_t first, const std::string& what,
           unsigned container) {
    partition found;
    found.number = number;
    found.first_byte = first * disk.sector_size();
    found.length = entry.sectors * disk.sector_size();
    found.type = hex_byte(entry.type);
    found.type_name = type_name(entry.type);
    found.bootable = entry.status == 0x80;
    found.extended = container == 0 && is_extended(entry.type);
    for (const partition& other : table.partitions) {
      if (other.number != container && overlaps(found, other)) {
        damaged(what + " overlaps partition " + std::to_string(other.number));
        return false;
      }
    }
    table.partitions.push_back(found);
    return true;
  }

  void damaged(const std::string& sentence) { table.damage.push_back(sentence); }

  const sector_reader& disk;
  partition_table& table;
};

}  // namespace

void read_mbr(const sector_reader& disk, const std::vector<unsigned char>& first_sector,
              partition_table& table) {
  mbr_reader(disk, table).read_primary(first_sector);
}

}  // namespace table_reading
}  // namespace zel_host
