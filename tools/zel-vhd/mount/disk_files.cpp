/*
 * Builds the flat list of files, disk by disk, each as a byte range counted from its disk's start.
 */
#include "mount/disk_files.hpp"

#include "host/partitions/partition_table.hpp"

std::vector<disk_file> files_of(const std::vector<zel_host::owned<zel::rwb>>& disks) {
  std::vector<disk_file> files;
  for (std::size_t index = 0; index < disks.size(); ++index) {
    zel::rwb& disk = *disks[index];
    const std::string name = "disk" + std::to_string(index + 1);
    files.push_back({name, index, 0, disk.size()});
    for (const zel_host::partition& part : zel_host::read_partition_table(disk).partitions) {
      // Names use the table's own number, so a skipped partition leaves a gap instead of
      // renumbering later ones.
      if (part.extended) continue;
      files.push_back(
          {name + "p" + std::to_string(part.number), index, part.first_byte, part.length});
    }
  }
  return files;
}
