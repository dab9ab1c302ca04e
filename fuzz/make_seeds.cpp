// Writes the fuzz targets' seed inputs, made from the test builder's images, into
// DIR/probe_stream and DIR/session. Usage: make_seeds DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "fuzz_input.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::filesystem::create_directories(dir + "/probe_stream");
  std::filesystem::create_directories(dir + "/session");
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
