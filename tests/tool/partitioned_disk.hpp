// Raw disks partitioned by the real sfdisk, with ext4 file systems made by mkfs.ext4, for
// the tests of the partition table reader, --partition and the mount.
#ifndef ZEL_TESTS_TOOL_PARTITIONED_DISK_HPP
#define ZEL_TESTS_TOOL_PARTITIONED_DISK_HPP

#include <cstdint>
#include <map>
#include <string>

namespace tool_test {

// Runs `command` with /bin/sh and answers its standard output. A command that does not
// exit with 0 is a test failure, reported with the command and its standard error.
std::string shell(const std::string& command);

// `path` in single quotes for a shell command line.
std::string shell_quoted(const std::string& path);

// Makes `path` a raw disk of `size` bytes (holes, read as zeros) partitioned by sfdisk
// from `script` (sfdisk's input format, "label: dos" or "label: gpt" first).
void make_partitioned_disk(const std::string& path, std::uint64_t size, const std::string& script);

// Writes an ext4 file system of `length` bytes, made by mkfs.ext4 -d from a directory
// holding `files` (relative path -> contents), into bytes [start, start + length) of the
// disk at `path`. `work` is a directory for the file system's own files.
void put_ext4(const std::string& path, std::uint64_t start, std::uint64_t length,
              const std::map<std::string, std::string>& files, const std::string& work);

// Two raw disks, each also as a VHD made by qemu-img (force_size keeps the size):
// - mbr.raw, 64 MiB, as mbr.vhd (dynamic): primary partitions 1 (ext4, bootable), 3
//   (type 0c) and 4 (type 83), 2 extended holding logical partitions 5 (ext4) and 6
//   (type 07); those without ext4 hold zeros;
// - gpt.raw, 48 MiB, as gpt.vhd (fixed): partitions 1 (EFI System), 2 (ext4, named
//   "root fs") and 3 (Linux swap).
// Each ext4 file system holds ext4_files(). Made in `directory`, which must exist.
struct partitioned_images {
  explicit partitioned_images(const std::string& directory);

  std::string mbr_raw, mbr_vhd, gpt_raw, gpt_vhd;

  // What every ext4 file system of the images holds: path -> contents.
  static const std::map<std::string, std::string>& ext4_files();
};

}  // namespace tool_test

#endif  // ZEL_TESTS_TOOL_PARTITIONED_DISK_HPP
