// The partition table of a disk: MBR (with the logical partitions of an extended
// partition) or GPT, read through any zel::rwb.
//
// No library reads these tables through a caller's read function, so the reader is
// small and checked against sfdisk in the tests. The table is never trusted: every
// position is checked against the disk's size before it is read, the chain of extended
// boot records is followed at most max_logical_partitions links and never twice
// through the same sector, and a GPT entry array larger than max_gpt_entry_bytes is
// not read. Whatever is wrong is described in partition_table::damage and the entries
// concerned are left out, so that every partition listed lies within the disk (and,
// for a logical one, within its extended partition) and overlaps no other listed one
// (other than the extended partition that holds it).
#ifndef ZEL_HOST_PARTITIONS_PARTITION_TABLE_HPP
#define ZEL_HOST_PARTITIONS_PARTITION_TABLE_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zel/rwb.hpp"

namespace zel_host {

enum class table_kind { none, mbr, gpt };

// "none", "mbr" or "gpt".
const char* kind_name(table_kind kind);

struct partition {
  // As Linux numbers them: an MBR's primary entries 1 to 4 by their slot, its logical
  // partitions from 5 in the order of the chain; a GPT entry's index in the array + 1.
  unsigned number = 0;
  std::uint64_t first_byte = 0;
  std::uint64_t length = 0;  // bytes
  // MBR: the type byte as two lower-case hex digits ("83"); GPT: the type GUID in
  // upper case ("0FC63DAF-8483-4772-8E79-3D69D8477DE4").
  std::string type;
  std::string type_name;  // a short name for the common types ("Linux"); empty otherwise
  std::string name;       // GPT: the entry's name, as UTF-8; MBR: empty
  std::string guid;       // GPT: the entry's own GUID, upper case; MBR: empty
  bool bootable = false;  // MBR: the active flag (0x80)
  // MBR: an extended partition, the container of the logical ones rather than data.
  bool extended = false;
};

// Bytes [first_byte, first_byte + length) of a disk.
struct byte_span {
  std::uint64_t first_byte = 0;
  std::uint64_t length = 0;
};

struct partition_table {
  table_kind kind = table_kind::none;
  std::uint32_t sector_size = 512;
  // MBR: the disk signature as "0x" and eight hex digits; GPT: the disk GUID.
  std::string id;
  std::vector<partition> partitions;  // in the order of their numbers
  // One sentence per thing found wrong (empty for a sound table). The table is still
  // described as far as it could be read.
  std::vector<std::string> damage;
  // The first read of the disk that failed while the table was read (it is also named
  // in `damage`), if any. A table with no partition of the number asked for, or of kind
  // none, may then be one that could not be read rather than one that is not there.
  std::optional<byte_span> unreadable;

  // The partition numbered `number`, or null.
  const partition* find(unsigned number) const;
};

// At most this many logical partitions are read from an extended partition.
constexpr unsigned max_logical_partitions = 256;
// A GPT entry array of more bytes than this is refused as damaged (a usual one has 128
// entries of 128 bytes: 16 KiB).
constexpr std::uint32_t max_gpt_entry_bytes = 1024 * 1024;

// Reads the table of `disk`, whose sectors are of the disk's native unit when that is
// 512 to 4096 bytes, a power of two, and of 512 bytes otherwise. Sets the disk's unit
// to 1 and reads at most a few hundred KiB. Never throws for what the disk holds: a
// read that fails is damage like any other, and the first one is kept in `unreadable`.
// A disk whose first sector holds no MBR (no 0x55AA signature, or entries whose status
// byte is neither 0x00 nor 0x80, as in a file system's boot sector) and no GPT header
// after it has no table (kind none). Throws only std::bad_alloc.
partition_table read_partition_table(zel::rwb& disk);

}  // namespace zel_host

#endif  // ZEL_HOST_PARTITIONS_PARTITION_TABLE_HPP
