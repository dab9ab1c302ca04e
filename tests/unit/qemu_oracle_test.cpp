// The virtual disks of a few built images, read by the module and by qemu-img, an
// independent reader of the format: the two must agree byte for byte, which also shows
// that the builder writes the format as others read it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "probed_image.hpp"

namespace {

using test::bytes;
using test::kib;
using test::mib;
using test::vhd_builder;

// A file in the temporary directory, removed when it goes.
class temporary_file {
 public:
  temporary_file() {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir != nullptr ? dir : "/tmp") + "/zel_vhd_oracle_XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd >= 0) close(fd);
    path = pattern;
  }
  ~temporary_file() { std::remove(path.c_str()); }

  std::string path;
};

void write_file(const std::string& path, const bytes& contents) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(contents.data()),
             static_cast<std::streamsize>(contents.size()));
}

bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The virtual disk of `image` as qemu-img converts it to raw bytes.
bytes qemu_disk(const bytes& image) {
  temporary_file vhd;
  temporary_file raw;
  write_file(vhd.path, image);
  const std::string command =
      "qemu-img convert -f vpc -O raw '" + vhd.path + "' '" + raw.path + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command << " (scripts/test installs qemu-utils)";
  return read_file(raw.path);
}

// The creator "qem2" tells qemu-img to take the disk's size from the footer rather
// than from its geometry.
TEST(qemu_oracle, reads_the_same_virtual_disk) {
  bytes contents(1 * mib);
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = test::pattern_byte(7, i);
  const struct {
    const char* name;
    vhd_builder builder;
  } cases[] = {
      {"fixed", vhd_builder::fixed(1 * mib).write(0, contents)},
      {"dynamic, 512 KiB blocks",
       vhd_builder::dynamic(3 * mib, 512 * kib).fill_block(5).fill_block(0).fill_block(2)},
      {"dynamic, 2 MiB blocks", vhd_builder::dynamic(6 * mib).fill_block(2).write(100, contents)},
      {"dynamic, 4 MiB blocks", vhd_builder::dynamic(12 * mib, 4 * mib).fill_block(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::probed_image image(vhd_builder(c.builder).creator("qem2"));
    const test::stream_ptr disk = image.open();
    bytes read(disk->size());
    ASSERT_TRUE(disk->read(0, read.data(), static_cast<std::uint32_t>(read.size() / 512)));
    EXPECT_TRUE(read == qemu_disk(image.builder.image())) << "the module and qemu-img disagree";
    EXPECT_TRUE(read == image.disk) << "the module and the builder disagree";
  }
}

}  // namespace
