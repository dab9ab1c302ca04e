// The files that zel-vhd mount shows: one per virtual disk and one per partition.
#ifndef ZEL_VHD_DISK_FILES_HPP
#define ZEL_VHD_DISK_FILES_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/owned.hpp"
#include "zel/rwb.hpp"

// Bytes [start, start + length) of one disk, shown as the file `name`.
struct disk_file {
  std::string name;  // "disk1", "disk1p5"
  std::size_t disk;  // index in the list of disks
  std::uint64_t start;
  std::uint64_t length;
};

// For each disk, counted from 1: "diskN" for all of it, then "diskNpM" for each
// partition that its table lists, numbered as info numbers them (extended MBR
// partitions, which hold no data of their own, are left out). Reads each disk's
// partition table (with the disk's unit set to 1).
std::vector<disk_file> files_of(const std::vector<zel_host::owned<zel::rwb>>& disks);

#endif  // ZEL_VHD_DISK_FILES_HPP
