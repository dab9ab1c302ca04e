/*
 * Builds small raw disks with MBR and GPT partition tables, puts ext4 filesystems into some
 * partitions and converts the disks to VHD, all by running system tools. The partitioned_images
 * constructor drives this: make_partitioned_disk writes the table, put_ext4 fills partitions and
 * qemu-img comes last, because a VHD holds what the raw disk held when it was converted. Commands
 * go through shell(), which records a gtest failure and returns instead of throwing, so later
 * steps still run after a failed one. The offsets given to put_ext4 are written by hand and must
 * match where sfdisk places the partitions.
 */
#include "partitioned_disk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "program_path.hpp"

namespace tool_test {

std::string shell(const std::string& command) {
  const std::string errors = std::filesystem::temp_directory_path() /
                             ("zel-vhd-shell-" + std::to_string(::getpid()) + ".err");
  // In a pipeline this redirection, like the exit status, belongs to the last command. Standard
  // error goes to a file because popen passes on standard output alone.
  FILE* pipe = ::popen((command + " 2>" + shell_quoted(errors)).c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run: " << command;
    return {};
  }
  std::string out;
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  // The error text is read after this because pclose waits for the command to end. The result is a
  // wait status, not an exit code: exit code 1 shows up as 256.
  const int status = ::pclose(pipe);
  std::ifstream error_file(errors);
  const std::string error_text{std::istreambuf_iterator<char>(error_file),
                               std::istreambuf_iterator<char>()};
  std::filesystem::remove(errors);
  if (status != 0) ADD_FAILURE() << "failed (" << status << "): " << command << "\n" << error_text;
  return out;
}

std::string shell_quoted(const std::string& path) {
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (const char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

void make_partitioned_disk(const std::string& path, std::uint64_t size, const std::string& script) {
  shell("truncate -s " + std::to_string(size) + " " + shell_quoted(path));
  // The '%s' format passes the script to sfdisk unchanged, even if it holds percent signs or
  // backslashes.
  shell("printf '%s' " + shell_quoted(script) + " | " +
        shell_quoted(test_support::program("sfdisk")) + " -q " + shell_quoted(path));
}

// `start` and `length` are in bytes and must be multiples of 1024, since the divisions below drop
// any remainder: 18 MiB becomes seek=18432.
void put_ext4(const std::string& path, std::uint64_t start, std::uint64_t length,
              const std::map<std::string, std::string>& files, const std::string& work) {
  const std::filesystem::path tree = std::filesystem::path(work) / "tree";
  const std::filesystem::path image = std::filesystem::path(work) / "fs.ext4";
  std::filesystem::remove_all(tree);
  std::filesystem::create_directories(tree);
  for (const auto& [name, contents] : files) {
    const std::filesystem::path file = tree / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << contents;
  }
  // -d fills the new filesystem from the directory, so nothing has to be mounted.
  shell(shell_quoted(test_support::program("mkfs.ext4")) + " -q -F -d " + shell_quoted(tree) + " " +
        shell_quoted(image) + " " + std::to_string(length / 1024) + "k");
  // notrunc keeps the disk's contents after the partition. sparse skips blocks of zeros instead of
  // writing them, which is right only while that part of the disk still reads as zeros, as it does
  // on a freshly made one.
  shell("dd if=" + shell_quoted(image) + " of=" + shell_quoted(path) +
        " bs=1024 seek=" + std::to_string(start / 1024) + " conv=notrunc,sparse status=none");
  std::filesystem::remove(image);
  std::filesystem::remove_all(tree);
}

const std::map<std::string, std::string>& partitioned_images::ext4_files() {
  static const std::map<std::string, std::string> files = [] {
    std::string big;
    // Numbered lines make the blocks differ, so blocks read in the wrong order change the
    // contents.
    for (int line = 0; big.size() < 300 * 1024; ++line) {
      big += "line " + std::to_string(line) + " of a file that spans many blocks\n";
    }
    return std::map<std::string, std::string>{{"hello.txt", "hello from a partition\n"},
                                              {"dir/big.txt", big}};
  }();
  return files;
}

partitioned_images::partitioned_images(const std::string& directory)
    : mbr_raw(directory + "/mbr.raw"),
      mbr_vhd(directory + "/mbr.vhd"),
      gpt_raw(directory + "/gpt.raw"),
      gpt_vhd(directory + "/gpt.vhd") {
  constexpr std::uint64_t mib = 1024 * 1024;
  // The first four lines use up the primary slots, so the last two become logical partitions 5 and
  // 6. With their 1 MiB gaps they need 1 + 12 + 1 + 8 = 22 of the extended partition's 32 MiB.
  make_partitioned_disk(mbr_raw, 64 * mib,
                        "label: dos\n"
                        "start=1MiB, size=16MiB, type=83, bootable\n"
                        "size=32MiB, type=5\n"
                        "size=4MiB, type=c\n"
                        "size=2MiB, type=83\n"
                        "size=12MiB, type=83\n"
                        "size=8MiB, type=7\n");
  // Where sfdisk put them: partition 1 at 1 MiB, the extended one from 17 MiB with a
  // 1 MiB gap before each logical partition.
  put_ext4(mbr_raw, 1 * mib, 16 * mib, ext4_files(), directory);
  put_ext4(mbr_raw, 18 * mib, 12 * mib, ext4_files(), directory);
  make_partitioned_disk(gpt_raw, 48 * mib,
                        "label: gpt\n"
                        "size=8MiB, type=U, name=\"EFI system\"\n"
                        "size=16MiB, type=L, name=\"root fs\"\n"
                        "size=8MiB, type=S\n");
  // The first partition takes 8 MiB from 1 MiB on, so the second starts at 9 MiB.
  put_ext4(gpt_raw, 9 * mib, 16 * mib, ext4_files(), directory);
  // force_size keeps the exact size of the raw disk; otherwise qemu-img may round it to a disk
  // geometry. This image is dynamic, the default, and the GPT one is fixed, so both kinds get
  // used.
  shell("qemu-img convert -f raw -O vpc -o force_size=on " + shell_quoted(mbr_raw) + " " +
        shell_quoted(mbr_vhd));
  shell("qemu-img convert -f raw -O vpc -o subformat=fixed,force_size=on " + shell_quoted(gpt_raw) +
        " " + shell_quoted(gpt_vhd));
  ::chmod(directory.c_str(), 0755);
}

}  // namespace tool_test
