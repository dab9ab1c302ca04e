// Writes a raw disk image as a dynamic VHD of the same size in 128 KiB blocks, with only
// the blocks that hold a byte other than zero allocated, so that a disk made by the
// system's partitioning and file-system tools is stored in little more than its data.
// The raw size must be a whole geometry, so that readers which size a disk by its
// geometry see all of it; the time stamp and UUID are fixed, so the same raw disk always
// gives the same image.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "host/all_zero.hpp"
#include "vhd_builder.hpp"

namespace {

constexpr std::uint32_t block_size = 128 * 1024;
constexpr std::size_t time_stamp_offset = 24;
constexpr std::size_t uuid_offset = 68;
// 2024-01-01 00:00:00 UTC in seconds since 2000-01-01, the format's epoch.
constexpr std::uint32_t time_stamp = 757382400;
// 5a454c31-7361-4d70-8c65-000000000002, a version 4 UUID of the samples' own.
constexpr char uuid[] = {0x5a,       0x45, 0x4c, 0x31, 0x73, 0x61, 0x4d, 0x70,
                         char(0x8c), 0x65, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02};

// The size of the file at `file`'s end, leaving it at its start.
long file_size(std::FILE* file) {
  if (std::fseek(file, 0, SEEK_END) != 0) return -1;
  const long size = std::ftell(file);
  std::rewind(file);
  return size;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: raw_to_vhd RAW VHD\n");
    return 2;
  }
  std::FILE* raw = std::fopen(argv[1], "rb");
  if (raw == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const long length = file_size(raw);
  if (length < 0) {
    std::perror(argv[1]);
    return 1;
  }
  const auto size = static_cast<std::uint64_t>(length);
  if (test::geometry_disk_size(size) != size) {
    std::fprintf(stderr,
                 "raw_to_vhd: %s: %llu bytes is no whole geometry; the nearest below is %llu\n",
                 argv[1], static_cast<unsigned long long>(size),
                 static_cast<unsigned long long>(test::geometry_disk_size(size)));
    return 1;
  }
  test::vhd_builder image = test::vhd_builder::dynamic(size, block_size);
  image.creator("zelv")
      .footer_u32(time_stamp_offset, time_stamp)
      .footer_bytes(uuid_offset, std::string(uuid, sizeof uuid));
  for (std::uint64_t offset = 0; offset < size; offset += block_size) {
    test::bytes data(static_cast<std::size_t>(std::min<std::uint64_t>(block_size, size - offset)));
    if (std::fread(data.data(), 1, data.size(), raw) != data.size()) {
      std::fprintf(stderr, "raw_to_vhd: %s: reading failed at byte %llu\n", argv[1],
                   static_cast<unsigned long long>(offset));
      return 1;
    }
    if (!zel_host::all_zero(data.data(), data.size())) image.write(offset, data);
  }
  std::fclose(raw);

  const test::bytes out = image.image();
  std::FILE* vhd = std::fopen(argv[2], "wb");
  if (vhd == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  const bool written = std::fwrite(out.data(), 1, out.size(), vhd) == out.size();
  if (std::fclose(vhd) != 0 || !written) {
    std::perror(argv[2]);
    std::remove(argv[2]);
    return 1;
  }
  return 0;
}
