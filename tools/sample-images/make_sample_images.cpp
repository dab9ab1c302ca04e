// Writes two small VHD images into the directory named on the command line:
//   fixed.vhd    a fixed disk of 272 KiB: the disk's bytes, then the footer;
//   dynamic.vhd  a dynamic disk of about 256 MiB in 128 KiB blocks, of which only the
//                first and the last are allocated, so the file stays near 270 KiB.
// Each holds a line of text in its first and last sector, so that `zel-vhd cat` and
// `convert` have something to show. The images are the same on every run.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t sector = 512;
constexpr std::uint32_t block_size = 128 * 1024;
// 2024-01-01 00:00:00 UTC in seconds since 2000-01-01, the format's epoch.
constexpr std::uint32_t time_stamp = 757382400;

void put_be(bytes& out, std::size_t at, std::uint64_t value, int size) {
  for (int index = size - 1; index >= 0; --index, value >>= 8) out[at + index] = value & 0xFF;
}

void put_text(bytes& out, std::size_t at, const std::string& text) {
  std::memcpy(out.data() + at, text.data(), text.size());
}

// The ones' complement of the byte sum, taken while the checksum field holds zero.
std::uint32_t checksum(const bytes& structure) {
  std::uint32_t sum = 0;
  for (const std::uint8_t byte : structure) sum += byte;
  return ~sum;
}

struct geometry {
  std::uint32_t cylinders, heads, sectors_per_track;
  std::uint64_t disk_size() const {
    return std::uint64_t{cylinders} * heads * sectors_per_track * sector;
  }
};

// The cylinder, head and sector counts that VHD writers derive from a disk's size.
geometry geometry_for(std::uint64_t disk_size) {
  std::uint64_t total = disk_size / sector;
  if (total > 65535ull * 16 * 255) total = 65535ull * 16 * 255;
  std::uint64_t per_track = 0, heads = 0, cylinder_heads = 0;
  if (total >= 65535ull * 16 * 63) {
    per_track = 255;
    heads = 16;
    cylinder_heads = total / per_track;
  } else {
    per_track = 17;
    cylinder_heads = total / per_track;
    heads = (cylinder_heads + 1023) / 1024;
    if (heads < 4) heads = 4;
    if (cylinder_heads >= heads * 1024 || heads > 16) {
      per_track = 31;
      heads = 16;
      cylinder_heads = total / per_track;
    }
    if (cylinder_heads >= heads * 1024) {
      per_track = 63;
      heads = 16;
      cylinder_heads = total / per_track;
    }
  }
  return {static_cast<std::uint32_t>(cylinder_heads / heads), static_cast<std::uint32_t>(heads),
          static_cast<std::uint32_t>(per_track)};
}

bytes footer(const geometry& shape, bool dynamic) {
  bytes out(sector, 0);
  put_text(out, 0, "conectix");
  put_be(out, 8, 2, 4);                                      // features: reserved bit
  put_be(out, 12, 0x00010000, 4);                            // format version 1.0
  put_be(out, 16, dynamic ? sector : ~std::uint64_t{0}, 8);  // dynamic header position
  put_be(out, 24, time_stamp, 4);
  put_text(out, 28, "zelv");              // creator application
  put_be(out, 32, 0x00010000, 4);         // creator version
  put_be(out, 36, 0x5769326B, 4);         // creator host OS: "Wi2k"
  put_be(out, 40, shape.disk_size(), 8);  // original size
  put_be(out, 48, shape.disk_size(), 8);  // current size
  put_be(out, 56, shape.cylinders, 2);
  out[58] = static_cast<std::uint8_t>(shape.heads);
  out[59] = static_cast<std::uint8_t>(shape.sectors_per_track);
  put_be(out, 60, dynamic ? 3 : 2, 4);  // disk type
  for (int index = 0; index < 16; ++index)
    out[68 + index] = static_cast<std::uint8_t>(0xA0 + index);
  put_be(out, 64, checksum(out), 4);
  return out;
}

bytes dynamic_header(std::uint64_t table_position, std::uint32_t entries) {
  bytes out(1024, 0);
  put_text(out, 0, "cxsparse");
  put_be(out, 8, ~std::uint64_t{0}, 8);  // next structure: none
  put_be(out, 16, table_position, 8);
  put_be(out, 24, 0x00010000, 4);  // header version
  put_be(out, 28, entries, 4);
  put_be(out, 32, block_size, 4);
  put_be(out, 36, checksum(out), 4);
  return out;
}

// A disk sector holding one line of text, the rest zeros.
bytes text_sector(const std::string& text) {
  bytes out(sector, 0);
  put_text(out, 0, text);
  return out;
}

void append(bytes& out, const bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

bytes fixed_image() {
  const geometry shape = geometry_for(272 * 1024);
  bytes image(shape.disk_size(), 0);
  put_text(image, 0, "zel_vhd sample: the first sector of a fixed disk\n");
  put_text(image, image.size() - sector, "zel_vhd sample: the last sector of a fixed disk\n");
  append(image, footer(shape, false));
  return image;
}

bytes dynamic_image() {
  const geometry shape = geometry_for(256ull * 1024 * 1024);
  const std::uint64_t size = shape.disk_size();
  const auto entries = static_cast<std::uint32_t>((size + block_size - 1) / block_size);
  const std::uint64_t table_position = 3 * sector;
  const std::uint64_t table_bytes = (entries * 4ull + sector - 1) / sector * sector;
  const std::uint64_t bitmap_bytes = (block_size / sector / 8 + sector - 1) / sector * sector;

  bytes image = footer(shape, true);
  append(image, dynamic_header(table_position, entries));
  // Every table entry starts as 0xFFFFFFFF: no block allocated.
  const std::size_t table_at = image.size();
  append(image, bytes(table_bytes, 0xFF));

  // Allocates the block that holds `offset` and writes one sector of text there.
  auto write_sector = [&](std::uint64_t offset, const std::string& text) {
    const auto block = static_cast<std::uint32_t>(offset / block_size);
    put_be(image, table_at + 4 * block, image.size() / sector, 4);
    append(image, bytes(bitmap_bytes, 0xFF));  // every sector of the block is present
    bytes data(block_size, 0);
    const bytes line = text_sector(text);
    std::memcpy(data.data() + offset % block_size, line.data(), line.size());
    append(image, data);
  };
  write_sector(0, "zel_vhd sample: the first sector of a dynamic disk\n");
  write_sector(size - sector, "zel_vhd sample: the last sector of a dynamic disk\n");
  append(image, footer(shape, true));
  return image;
}

bool write_file(const std::string& path, const bytes& contents) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
  return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_sample_images DIRECTORY\n");
    return 2;
  }
  const std::string directory = argv[1];
  for (const auto& [name, image] :
       {std::pair{"fixed.vhd", fixed_image()}, std::pair{"dynamic.vhd", dynamic_image()}}) {
    if (!write_file(directory + "/" + name, image)) {
      std::perror((directory + "/" + name).c_str());
      return 1;
    }
  }
  return 0;
}
