// The part of a disk that --partition chooses for convert and cat.
#ifndef ZEL_VHD_PARTITION_CHOICE_HPP
#define ZEL_VHD_PARTITION_CHOICE_HPP

#include <cstdint>
#include <string>

#include "zel/rwb.hpp"

// Bytes [start, start + length) of a disk, and their name in messages.
struct disk_span {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::string name;  // "partition 5 of disk 1 ('a.vhd')", or the disk's name alone
};

// The whole of `disk` (named `disk_name`) when `partition` is 0; otherwise the partition
// of that number as info lists it, read from the disk's partition table. Throws
// tool_error (a usage error) when the disk has no table, no partition of that number,
// or when the number is that of an extended partition, which holds no data of its own;
// with exit code 3 instead, naming the byte and the reason, when no partition of that
// number was found and reading the table failed.
disk_span chosen_span(zel::rwb& disk, const std::string& disk_name, unsigned partition);

#endif  // ZEL_VHD_PARTITION_CHOICE_HPP
