// Writes the part of the conformance corpus that qemu-img cannot make, with the test
// builder: unusual block sizes, no or every block allocated, a last block that reaches
// past the disk's end, size fields that disagree, damaged images, and the disk types
// that the module refuses.
//
//   make_builder_corpus DIR
//
// writes DIR/NAME.vhd for every image and DIR/manifest.tsv with one line per image:
// NAME, what the module must do with it (read, refuse, or fail a read) and a
// description. Only what an image is made of comes from here: what its virtual disk
// holds is left to the independent readers. Runs of zeros become holes, so large images
// cost little disk.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host/all_zero.hpp"
#include "vhd_builder.hpp"

namespace {

using test::bytes;
using test::counting_bytes;
using test::kib;
using test::mib;
using test::vhd_builder;
using zel_host::all_zero;

constexpr std::uint64_t gib = std::uint64_t{1024} * mib;
constexpr std::size_t disk_type = 60;
constexpr std::size_t original_size = 40;
constexpr std::size_t current_size = 48;
constexpr std::size_t time_stamp = 24;

// A change to the built image's bytes, for what the builder leaves as it is.
using touch_up = void (*)(bytes& image, const vhd_builder& builder);

struct corpus_image {
  const char* name;
  const char* outcome;  // what the module must do: "read" it, "refuse" it, or "fail" a read
  const char* description;
  vhd_builder builder;
  touch_up change = nullptr;
};

vhd_builder filled(vhd_builder builder) {
  const std::uint64_t blocks =
      (builder.disk_size() + builder.block_size() - 1) / builder.block_size();
  for (std::uint32_t block = 0; block < blocks; ++block) builder.fill_block(block);
  return builder;
}

// A marked sector: its offset in text, so that a misplaced sector shows where it came from.
bytes marked_sector(std::uint64_t offset) {
  std::string text = "sector at byte " + std::to_string(offset) + "\n";
  bytes out = counting_bytes(512, static_cast<std::uint8_t>(offset / 512));
  std::memcpy(out.data(), text.data(), text.size());
  return out;
}

vhd_builder marked(vhd_builder builder, const std::vector<std::uint64_t>& offsets) {
  for (const std::uint64_t offset : offsets) builder.write(offset, marked_sector(offset));
  return builder;
}

// The builder marks every sector of an allocated block as present in its sector
// bitmap. Writers mark only the sectors written: a set bit (the first sector is the
// most significant bit of the first byte) for each sector that holds data.
void mark_written_sectors(bytes& image, const vhd_builder& builder) {
  const test::vhd_layout layout = builder.layout();
  for (const auto& [block, position] : layout.block_positions) {
    std::uint8_t* bitmap = image.data() + position;
    const std::uint8_t* data = bitmap + layout.bitmap_span;
    std::fill_n(bitmap, layout.bitmap_span, 0);
    for (std::uint32_t sector = 0; sector < builder.block_size() / 512; ++sector) {
      if (!all_zero(data + sector * 512ull, 512)) bitmap[sector / 8] |= 0x80 >> (sector % 8);
    }
  }
}

// Every sector bitmap says "not present" while the blocks still hold their data.
void clear_bitmaps(bytes& image, const vhd_builder& builder) {
  const test::vhd_layout layout = builder.layout();
  for (const auto& [block, position] : layout.block_positions) {
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(position), layout.bitmap_span, 0);
  }
}

// Gives the copy of the footer at the start of a dynamic image a valid checksum again,
// after break_footer_copy(), so that the copy differs from the footer only in that byte.
void fix_copy_checksum(bytes& image, const vhd_builder&) {
  constexpr std::size_t checksum = 64;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 512; ++i) {
    if (i < checksum || i >= checksum + 4) sum += image[i];
  }
  test::store_be32(image, checksum, ~sum);
}

std::vector<corpus_image> corpus() {
  const std::uint64_t odd_size = 10 * mib + 3 * 512;  // not a whole number of blocks
  return {
      {"dynamic-4k-blocks", "read",
       "4 KiB blocks (a 1-byte sector bitmap in a whole sector), all filled",
       filled(vhd_builder::dynamic(1 * mib, 4 * kib))},
      {"dynamic-512k-empty", "read", "512 KiB blocks, none allocated",
       vhd_builder::dynamic(4 * mib, 512 * kib)},
      {"dynamic-512k-full", "read", "512 KiB blocks, every block allocated and filled",
       filled(vhd_builder::dynamic(4 * mib, 512 * kib))},
      {"dynamic-1m-scattered", "read",
       "1 MiB blocks stored out of order (5, 0, 2), data across the edge of blocks 3 and 4",
       vhd_builder::dynamic(8 * mib, 1 * mib)
           .fill_block(5)
           .fill_block(0)
           .fill_block(2)
           .write(4 * mib - 700, counting_bytes(1400))},
      {"dynamic-2m-ends", "read", "2 MiB blocks, data in the first and the last sector only",
       marked(vhd_builder::dynamic(16 * mib), {0, 16 * mib - 512})},
      {"dynamic-4m-tail", "read",
       "4 MiB blocks, all filled; the last block lies mostly past the disk's end",
       filled(vhd_builder::dynamic(odd_size, 4 * mib))},
      {"dynamic-8m-tail", "read", "8 MiB blocks; the first and the partial last block filled",
       vhd_builder::dynamic(20 * mib, 8 * mib).fill_block(0).fill_block(2)},
      {"dynamic-32m", "read", "32 MiB blocks (4 KiB sector bitmaps), data at block edges",
       marked(vhd_builder::dynamic(96 * mib, 32 * mib),
              {0, 32 * mib - 512, 32 * mib, 96 * mib - 512}),
       mark_written_sectors},
      {"dynamic-256m", "read", "256 MiB blocks (32 KiB sector bitmaps), data at block edges",
       marked(vhd_builder::dynamic(512 * mib, 256 * mib),
              {256 * mib - 512, 256 * mib, 512 * mib - 512}),
       mark_written_sectors},
      {"dynamic-3m-blocks", "read", "3 MiB blocks: a block size that is not a power of two",
       filled(vhd_builder::dynamic(9 * mib, 3 * mib))},
      {"dynamic-6g-sparse", "read",
       "6 GiB disk in 2 MiB blocks; data at the start, either side of 4 GiB and at the end",
       marked(vhd_builder::dynamic(6 * gib), {0, 4 * gib - 512, 4 * gib, 6 * gib - 512}),
       mark_written_sectors},
      {"fixed-pattern", "read", "fixed, counting bytes with marked first and last sectors",
       marked(vhd_builder::fixed(3 * mib).write(4096, counting_bytes(3 * mib - 8192)),
              {0, 3 * mib - 512})},
      {"dynamic-original-above-current", "read",
       "Original Size 8 MiB, Current Size 7 MiB: the size fields disagree",
       filled(vhd_builder::dynamic(8 * mib)).footer_u64(current_size, 7 * mib)},
      {"dynamic-original-below-current", "read",
       "Original Size 7 MiB, Current Size 8 MiB: the size fields disagree",
       filled(vhd_builder::dynamic(8 * mib)).footer_u64(original_size, 7 * mib)},
      {"fixed-original-above-current", "read",
       "fixed, 3 MiB of data; Original Size 3 MiB, Current Size 2 MiB",
       marked(vhd_builder::fixed(3 * mib), {0, 2 * mib, 3 * mib - 512})
           .footer_u64(current_size, 2 * mib)},
      {"dynamic-bitmaps-clear", "read",
       "sector bitmaps mark no sector as present, the blocks hold data",
       filled(vhd_builder::dynamic(4 * mib)), clear_bitmaps},
      {"dynamic-bad-footer-checksum", "read", "footer checksum wrong (in both copies)",
       filled(vhd_builder::dynamic(4 * mib)).footer_u32(64, 0x12345678)},
      {"dynamic-bad-header-checksum", "read", "dynamic header checksum wrong",
       filled(vhd_builder::dynamic(4 * mib)).header_u32(36, 0x12345678)},
      {"dynamic-table-too-small", "read",
       "Max Table Entries 1 for a disk of 4 blocks (all 4 entries are stored)",
       filled(vhd_builder::dynamic(8 * mib)).header_u32(28, 1)},
      {"dynamic-table-larger", "read", "Max Table Entries 5 for a disk of 4 blocks",
       filled(vhd_builder::dynamic(8 * mib)).header_u32(28, 5)},
      {"dynamic-reserved-nonzero", "read",
       "a non-zero byte in the reserved part of the footer (and of its copy)",
       filled(vhd_builder::dynamic(4 * mib)).footer_bytes(100, "x")},
      {"fixed-original-past-end", "fail",
       "fixed, 3 MiB of data; Original Size 4 MiB, past the footer and the file's end",
       marked(vhd_builder::fixed(3 * mib), {0, 3 * mib - 512}).footer_u64(original_size, 4 * mib)},
      {"dynamic-entry-past-end", "fail", "the entry of block 1 points past the image's end",
       filled(vhd_builder::dynamic(8 * mib)).table_entry(1, 0x00FFFFFF)},
      {"dynamic-footer-copy-differs", "refuse",
       "the copy of the footer has another Time Stamp; both checksums valid",
       filled(vhd_builder::dynamic(4 * mib)).break_footer_copy(time_stamp), fix_copy_checksum},
      {"differencing", "refuse", "disk type 4 (differencing), with no parent",
       vhd_builder::dynamic(4 * mib).fill_block(0).footer_u32(disk_type, 4)},
      {"type-0-none", "refuse", "disk type 0 (none), fixed layout",
       vhd_builder::fixed(1 * mib).footer_u32(disk_type, 0)},
      {"type-1-reserved", "refuse", "disk type 1 (reserved), fixed layout",
       vhd_builder::fixed(1 * mib).footer_u32(disk_type, 1)},
      {"type-5-reserved", "refuse", "disk type 5 (reserved), dynamic layout",
       vhd_builder::dynamic(4 * mib).fill_block(0).footer_u32(disk_type, 5)},
      {"type-6-reserved", "refuse", "disk type 6 (reserved), dynamic layout",
       vhd_builder::dynamic(4 * mib).fill_block(0).footer_u32(disk_type, 6)},
  };
}

// Writes `image` to `path`, leaving pieces of zeros as holes.
bool write_sparse(const std::string& path, const bytes& image) {
  constexpr std::size_t piece = 64 * kib;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(image.size())) == 0;
  for (std::size_t at = 0; ok && at < image.size(); at += piece) {
    const std::size_t size = std::min(piece, image.size() - at);
    if (all_zero(image.data() + at, size)) continue;
    ok =
        ::pwrite(fd, image.data() + at, size, static_cast<off_t>(at)) == static_cast<ssize_t>(size);
  }
  return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_builder_corpus DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::ofstream manifest(dir + "/manifest.tsv");
  for (const corpus_image& image : corpus()) {
    const std::string path = dir + "/" + image.name + ".vhd";
    bytes contents = image.builder.image();
    if (image.change != nullptr) image.change(contents, image.builder);
    if (!write_sparse(path, contents)) {
      std::fprintf(stderr, "make_builder_corpus: cannot write %s: %s\n", path.c_str(),
                   std::strerror(errno));
      return 1;
    }
    manifest << image.name << '\t' << image.outcome << '\t' << image.description << '\n';
  }
  manifest.close();
  if (!manifest) {
    std::fprintf(stderr, "make_builder_corpus: cannot write %s/manifest.tsv\n", dir.c_str());
    return 1;
  }
  return 0;
}
