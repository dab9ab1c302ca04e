// What the MBR and GPT readers share: little-endian fields, checked sector reads and
// the overlap test. Internal to the partition table reader.
#ifndef ZEL_HOST_PARTITIONS_TABLE_READING_HPP
#define ZEL_HOST_PARTITIONS_TABLE_READING_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/partitions/partition_table.hpp"
#include "zel/rwb.hpp"

namespace zel_host {
namespace table_reading {

inline std::uint32_t le16(const unsigned char* at) {
  return static_cast<std::uint32_t>(at[0] | at[1] << 8);
}
inline std::uint32_t le32(const unsigned char* at) { return le16(at) | le16(at + 2) << 16; }
inline std::uint64_t le64(const unsigned char* at) {
  return le32(at) | std::uint64_t{le32(at + 4)} << 32;
}

// Whole sectors of a disk, read with the unit set to 1 byte.
class sector_reader {
 public:
  sector_reader(zel::rwb& disk, std::uint32_t sector_size);

  std::uint32_t sector_size() const { return bytes_per_sector; }
  // The whole sectors that the disk holds (a partial last one does not count).
  std::uint64_t sectors() const { return count; }
  // Whether sectors [first, first + length) lie within the disk.
  bool within(std::uint64_t first, std::uint64_t length) const {
    return first <= count && length <= count - first;
  }
  // Reads `length` sectors from sector `first` into `out`, resized to fit. Answers
  // false when they do not lie within the disk, or the disk's read fails.
  bool read(std::uint64_t first, std::uint64_t length, std::vector<unsigned char>& out) const;
  // The bytes of the first read whose disk read failed, if any.
  std::optional<byte_span> first_failure() const { return failed; }

 private:
  zel::rwb& disk;
  const std::uint32_t bytes_per_sector;
  const std::uint64_t count;
  mutable std::optional<byte_span> failed;
};

// Whether the byte ranges of two partitions share a byte.
inline bool overlaps(const partition& a, const partition& b) {
  return a.first_byte < b.first_byte + b.length && b.first_byte < a.first_byte + a.length;
}

// Reads the MBR in `first_sector` (which has its 0x55AA signature) and the chain of
// extended boot records into `table`, whose kind the caller has set to mbr.
void read_mbr(const sector_reader& disk, const std::vector<unsigned char>& first_sector,
              partition_table& table);

// Reads the GPT of the disk into `table`, whose kind the caller has set to gpt. The
// primary header is read from sector 1 and the backup from the sector it names, or
// from the disk's last sector when the primary is damaged.
void read_gpt(const sector_reader& disk, partition_table& table);

}  // namespace table_reading
}  // namespace zel_host

#endif  // ZEL_HOST_PARTITIONS_TABLE_READING_HPP
