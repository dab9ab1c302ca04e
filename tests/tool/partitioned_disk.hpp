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

}  // namespace tool_test

#endif  // ZEL_TESTS_TOOL_PARTITIONED_DISK_HPP
