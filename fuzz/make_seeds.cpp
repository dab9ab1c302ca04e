// Writes the fuzz targets' seed inputs, made from the test builder's images, into
// DIR/probe_stream and DIR/session, and small partitioned disks into
// DIR/partition_table. Usage: make_seeds DIR
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "fuzz_input.hpp"
#include "host/partitions/crc32.hpp"
#include "vhd_builder.hpp"

namespace {

using fuzz::bytes;
using fuzz::read_request;
using test::kib;
using test::mib;
using test::vhd_builder;

// Small images, with data where a reader can go wrong, and a few damaged ones.
std::vector<std::pair<std::string, bytes>> images() {
  const std::string text = "Not a disk image, just a line of text.\n";
  bytes not_an_image;
  while (not_an_image.size() < 2000)
    not_an_image.insert(not_an_image.end(), text.begin(), text.end());
  return {
      {"fixed", vhd_builder::fixed(4 * kib).write(100, test::counting_bytes(3000)).image()},
      {"dynamic_4k_blocks",
       vhd_builder::dynamic(64 * kib, 4 * kib).fill_block(3).fill_block(0).image()},
      {"dynamic_512_byte_blocks",
       vhd_builder::dynamic(16 * kib, 512).fill_block(1).fill_block(5).image()},
      {"dynamic_2m_blocks_entry_into_the_header",
       vhd_builder::dynamic(8 * mib).table_entry(1, 0).image()},
      {"dynamic_block_size_0",
       vhd_builder::dynamic(64 * kib, 4 * kib).fill_block(0).header_u32(32, 0).image()},
      {"dynamic_table_near_2_to_64",
       vhd_builder::dynamic(64 * kib, 4 * kib).header_u64(16, ~std::uint64_t{0} - 3).image()},
      {"dynamic_disk_of_2_to_64_minus_1", vhd_builder::dynamic(64 * kib, 4 * kib)
                                              .fill_block(1)
                                              .footer_u64(40, ~std::uint64_t{0})
                                              .image()},
      {"differencing", vhd_builder::dynamic(64 * kib, 4 * kib).footer_u32(60, 4).image()},
      {"not_an_image", not_an_image},
  };
}

// Whole sectors, single bytes, a large unit, unit 0 and ranges past 2^64.
const std::vector<read_request> requests = {
    {0, 1, 512},
    {1, 8, 512},
    {100, 3000, 1},
    {3, 1, 4096},
    {0, 0, 0},
    {7, 5, 0},
    {4095, 2, 1},
    {~std::uint64_t{0}, 2, 1},
    {std::uint64_t{1} << 55, 1, 512},
    {2, 1, 0xFFFFFFFF},
    {120, 16, 512},
};

bool failed = false;

void write(const std::string& path, const bytes& contents) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(contents.data()),
            static_cast<std::streamsize>(contents.size()));
  if (!out) {
    std::perror(path.c_str());
    failed = true;
  }
}

// Session inputs: image count - 1, flags, fault stream, fault read, requests, lengths.
bytes session_input(std::uint8_t flags, std::uint8_t fault_read, const std::vector<bytes>& set) {
  bytes out;
  fuzz::append_u8(out, static_cast<std::uint8_t>(set.size() - 1));
  fuzz::append_u8(out, flags);
  fuzz::append_u8(out, 0);
  fuzz::append_u8(out, fault_read);
  fuzz::append_requests(out, requests);
  for (std::size_t index = 0; index + 1 < set.size(); ++index) {
    fuzz::append_u32(out, static_cast<std::uint32_t>(set[index].size()));
  }
  for (const bytes& image : set) fuzz::append_bytes(out, image);
  return out;
}

// Partition table inputs: disks of 32 sectors, small enough for -max_len.
constexpr std::size_t sector = 512;
constexpr std::size_t disk_sectors = 32;

void put_le(bytes& disk, std::size_t at, int width, std::uint64_t value) {
  for (int index = 0; index < width; ++index) {
    disk[at + index] = static_cast<std::uint8_t>(value >> (8 * index));
  }
}

// An MBR-style entry in slot `slot` of the record in sector `record`, and its signature.
void put_entry(bytes& disk, std::size_t record, int slot, std::uint8_t type, std::uint64_t first,
               std::uint64_t count) {
  const std::size_t at = record * sector + 446 + 16 * slot;
  disk[at + 4] = type;
  put_le(disk, at + 8, 4, first);
  put_le(disk, at + 12, 4, count);
  disk[record * sector + 510] = 0x55;
  disk[record * sector + 511] = 0xAA;
}

// Primaries 1 and 3, 2 extended with two logical partitions in a chain of two EBRs.
bytes mbr_disk() {
  bytes disk(disk_sectors * sector);
  put_entry(disk, 0, 0, 0x83, 2, 4);
  put_entry(disk, 0, 1, 0x05, 8, 16);
  put_entry(disk, 0, 2, 0x0C, 26, 4);
  put_entry(disk, 8, 0, 0x83, 1, 3);
  put_entry(disk, 8, 1, 0x05, 4, 4);
  put_entry(disk, 12, 0, 0x07, 1, 2);
  return disk;
}

// A GPT header in sector `at` whose 4 entries are in sector `entries`.
void put_gpt_header(bytes& disk, std::size_t at, std::size_t other, std::size_t entries) {
  const std::size_t header = at * sector;
  std::copy_n("EFI PART", 8, disk.begin() + static_cast<std::ptrdiff_t>(header));
  put_le(disk, header + 8, 4, 0x00010000);
  put_le(disk, header + 12, 4, 92);
  put_le(disk, header + 24, 8, at);
  put_le(disk, header + 32, 8, other);
  put_le(disk, header + 40, 8, 3);
  put_le(disk, header + 48, 8, disk_sectors - 4);
  disk[header + 56] = 0x42;  // the disk GUID
  put_le(disk, header + 72, 8, entries);
  put_le(disk, header + 80, 4, 4);
  put_le(disk, header + 84, 4, 128);
  put_le(disk, header + 88, 4, zel_host::crc32(&disk[entries * sector], 4 * 128));
  put_le(disk, header + 16, 4, zel_host::crc32(&disk[header], 92));
}

// A protective MBR, three partitions, the backup header in the last sector.
bytes gpt_disk() {
  bytes disk(disk_sectors * sector);
  put_entry(disk, 0, 0, 0xEE, 1, disk_sectors - 1);
  for (std::size_t array : {std::size_t{2}, disk_sectors - 2}) {
    const std::uint64_t ranges[3][2] = {{4, 9}, {10, 19}, {20, disk_sectors - 4}};
    for (std::size_t index = 0; index < 3; ++index) {
      const std::size_t at = array * sector + 128 * index;
      disk[at] = static_cast<std::uint8_t>(0x10 + index);       // type GUID
      disk[at + 16] = static_cast<std::uint8_t>(0x20 + index);  // own GUID
      put_le(disk, at + 32, 8, ranges[index][0]);
      put_le(disk, at + 40, 8, ranges[index][1]);
      disk[at + 56] = 'p';  // the name, UTF-16LE
    }
  }
  put_gpt_header(disk, 1, disk_sectors - 1, 2);
  put_gpt_header(disk, disk_sectors - 1, 1, disk_sectors - 2);
  return disk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::filesystem::create_directories(dir + "/probe_stream");
  std::filesystem::create_directories(dir + "/session");
  std::filesystem::create_directories(dir + "/partition_table");
  write(dir + "/partition_table/mbr", mbr_disk());
  write(dir + "/partition_table/gpt", gpt_disk());
  const auto all = images();
  for (const auto& [name, image] : all) {
    bytes probe_input;
    fuzz::append_requests(probe_input, requests);
    fuzz::append_bytes(probe_input, image);
    write(dir + "/probe_stream/" + name, probe_input);
    write(dir + "/session/" + name, session_input(0, 0, {image}));
  }
  // Several images in one set, a host read that fails or raises, other destroy orders.
  const bytes& fixed = all[0].second;
  const bytes& dynamic = all[1].second;
  const bytes& text = all.back().second;
  write(dir + "/session/three_images", session_input(0x3C, 0, {dynamic, text, fixed}));
  write(dir + "/session/failing_read", session_input(0x40, 5, {dynamic}));
  write(dir + "/session/raising_read", session_input(0x80, 3, {dynamic, fixed}));
  return failed ? 1 : 0;
}
