// Writes two small VHD images into the directory named on the command line:
//   fixed.vhd    a fixed disk of 272 KiB: the disk's bytes, then the footer;
//   dynamic.vhd  a dynamic disk of 255.9 MiB (268369920 bytes, the largest whole
//                geometry within 256 MiB) in 128 KiB blocks, of which only the first and
//                the last are allocated, so the file is 267 KiB.
// Each holds a line of text in its first and last sector, so that `zel-vhd cat` and
// `convert` have something to show. The images are the same on every run, and their
// sizes are whole geometries, so that readers which size a disk by its geometry agree.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "vhd_builder.hpp"

namespace {

constexpr std::uint64_t sector = 512;
constexpr std::size_t time_stamp_offset = 24;
// 2024-01-01 00:00:00 UTC in seconds since 2000-01-01, the format's epoch.
constexpr std::uint32_t time_stamp = 757382400;

// A disk sector holding one line of text, the rest zeros.
test::bytes text_sector(const std::string& text) {
  test::bytes out(sector, 0);
  std::memcpy(out.data(), text.data(), text.size());
  return out;
}

test::bytes sample(test::vhd_builder image, const std::string& kind) {
  const std::uint64_t size = image.disk_size();
  image.creator("zelv").footer_u32(time_stamp_offset, time_stamp);
  image.write(0, text_sector("zel_vhd sample: the first sector of a " + kind + " disk\n"));
  image.write(size - sector,
              text_sector("zel_vhd sample: the last sector of a " + kind + " disk\n"));
  return image.image();
}

bool write_file(const std::string& path, const test::bytes& contents) {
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
  const auto fixed = test::vhd_builder::fixed(test::geometry_disk_size(272 * 1024));
  const auto dynamic =
      test::vhd_builder::dynamic(test::geometry_disk_size(256ull * 1024 * 1024), 128 * 1024);
  for (const auto& [name, image] : {std::pair{"fixed.vhd", sample(fixed, "fixed")},
                                    std::pair{"dynamic.vhd", sample(dynamic, "dynamic")}}) {
    if (!write_file(directory + "/" + name, image)) {
      std::perror((directory + "/" + name).c_str());
      return 1;
    }
  }
  return 0;
}
