/*
 * Builds a table of damaged and odd disk images, each row pairing a function that makes the image
 * with one read and the result expected of it. Nearly every image starts as dynamic_image() or
 * fixed_image(); helpers such as block_size() and entry_0() wrap a field change in a lambda, so
 * the bytes are made only when a row's function runs. The positions in the rows are computed
 * earlier, from `where`, the layout of the unchanged dynamic image, so they count on a change
 * leaving the structures in place. hostile_cases() joins the truncated images and the images with
 * odd structures.
 */
#include "hostile_image_table.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace test {
namespace {

using outcome = hostile_outcome;

// 2^64 - 1, the greatest 64-bit value. A disk of that many bytes has its last byte at all_ones -
// 1, and a read of 2 bytes at all_ones would end past 2^64.
constexpr std::uint64_t all_ones = ~std::uint64_t{0};
// `power` must be below 64, as a shift by the full width is undefined. The rows use it to land on
// overflow edges: sector two_to(55) starts at 2^55 * 2^9 = 2^64, which no longer fits in 64 bits,
// sector two_to(55) - 1 ends exactly there, and sector two_to(55) - 2 still fits.
constexpr std::uint64_t two_to(unsigned power) { return std::uint64_t{1} << power; }

// 64 KiB in blocks of 4 KiB, blocks 0 and 3 allocated: small, with every structure a
// read can reach. Blocks of 4 KiB are 8 sectors, so block 3 starts at sector 24.
vhd_builder dynamic_image() {
  // 64 KiB in 4 KiB blocks makes 16 blocks, and the 14 not filled here stay unallocated. Sector 8,
  // at byte 4096, is the first of block 1 and so reads as zeros in the unchanged image.
  return vhd_builder::dynamic(64 * kib, 4 * kib).fill_block(0).fill_block(3);
}

// 8 KiB whose sectors all differ.
vhd_builder fixed_image() {
  // A fixed disk's data starts at byte 0 of the image, so a row's data_at is simply the byte
  // position read: sector 3 lies at 3 * 512 = 1536.
  bytes data(8 * kib);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = test::pattern_byte(0, i);
  return vhd_builder::fixed(data.size()).write(0, data);
}

// Initialised at run time, so hostile_cases() must not be called from a static initialiser in
// another source file, which may run before this one.
const test::vhd_layout where = dynamic_image().layout();
// The footer fills the image's last 512 bytes. This must stand below `where`, since the variables
// of one source file are initialised in the order they are written.
const std::uint64_t image_size = where.footer_position + 512;

// Byte position in the image of data sector `sector` of an allocated block.
std::uint64_t data_sector(std::uint32_t block, std::uint64_t sector = 0) {
  // A block starts with its sector bitmap, and the data follows bitmap_span bytes later. The rows
  // ask only for blocks 0 and 3, the two that dynamic_image() fills.
  return where.block_positions.at(block) + where.bitmap_span + sector * 512;
}

// The first `length` bytes of `image`.
bytes cut(const bytes& image, std::uint64_t length) {
  // `length` must not exceed the image's size, or the end iterator would lie outside `image`. A
  // length of 0 gives an empty image.
  return bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(length));
}

// The first `length` bytes of `image`, then its footer again: the probe still accepts it.
bytes cut_keeping_footer(const bytes& image, std::uint64_t length) {
  // The footer is taken from the whole image, as `out` has lost its own. With a cut at
  // data_sector(0, 2) the footer lands where block 0's sector 2 was, so reading that sector gives
  // the footer, while sector 3 would start exactly at the new end.
  bytes out = cut(image, length);
  out.insert(out.end(), image.end() - 512, image.end());
  return out;
}

// The lambda keeps its own copy of `change`, so the function returned can run long after this
// call. Each run starts from a fresh image, so no row sees the changes of another.
std::function<bytes()> dynamic_with(std::function<vhd_builder(vhd_builder)> change) {
  return [change] { return change(dynamic_image()).image(); };
}

std::function<bytes()> fixed_with(std::function<vhd_builder(vhd_builder)> change) {
  return [change] { return change(fixed_image()).image(); };
}

// The change that changes nothing, for rows that try a read on a sound image.
vhd_builder as_is(vhd_builder image) { return image; }

// Sets Block Size, at byte 32 of the dynamic header. A read's block is its byte position divided
// by this size: at 513, sector 1 (byte 512) is in block 0 and sector 2 (byte 1024) in block 1. A
// large size also widens the bitmap, which has one bit per sector: 2^31 bytes are 2^22 sectors and
// need 512 KiB of bitmap, which pushes block 0's data past the end of this small image.
std::function<bytes()> block_size(std::uint32_t size) {
  return dynamic_with([size](vhd_builder image) { return image.header_u32(32, size); });
}

// Sets Table Offset, at byte 16 of the dynamic header. Entries take 4 bytes, so the entry of block
// n is at offset + 4 * n: with an offset of 2^64 - 4, block 0's entry just fits below 2^64 and
// block 1's would start at 2^64.
std::function<bytes()> table_at(std::uint64_t offset) {
  return dynamic_with([offset](vhd_builder image) { return image.header_u64(16, offset); });
}

// Sets Data Offset, at byte 16 of the footer. The rows turn on 40 header bytes having to fit
// there: from image_size - 40 they end with the image and it is accepted, from image_size - 39
// they would end one byte past it and it is refused.
std::function<bytes()> data_offset(std::uint64_t offset) {
  return dynamic_with([offset](vhd_builder image) { return image.footer_u64(16, offset); });
}

// Sets the sector where block 0 is said to start. Its data comes one bitmap sector later, at
// (sector + 1) * 512, so rows that aim the data at a structure pass that structure's sector minus
// 1, and entry 0 reads from byte 512. The value 2^32 - 1 marks a block as unallocated, which makes
// 2^32 - 2 the highest one that still points somewhere.
std::function<bytes()> entry_0(std::uint32_t sector) {
  return dynamic_with([sector](vhd_builder image) { return image.table_entry(0, sector); });
}

// A footer that starts with the cookie and holds `fill` in its other 504 bytes.
std::function<bytes()> cookie_then(std::uint8_t fill) {
  return [fill] {
    // Two sectors: the first holds nothing but `fill`, the second is the footer, which is why the
    // cookie goes to byte 512.
    bytes image(1024, fill);
    const std::string cookie = "conectix";
    std::copy(cookie.begin(), cookie.end(), image.begin() + 512);
    return image;
  };
}

// Every row here expects a refusal at opening, so none of them sets a read.
std::vector<hostile_case> truncated_cases() {
  std::vector<hostile_case> out;
  // The lengths rise through the image's structures. A cut at 512 leaves just the footer copy, a
  // whole footer at the end of the image, so what is missing there is the header.
  const std::pair<const char*, std::uint64_t> dynamic_cuts[] = {
      {"nothing", 0},
      {"inside the footer copy", 511},
      {"after the footer copy", 512},
      {"inside the header", 1023},
      {"after the header", where.table_position},
      {"after the table", where.table_end},
      {"after block 0's bitmap", where.block_positions.at(0) + where.bitmap_span},
      {"before block 3", where.block_positions.at(3)},
      {"before the footer", where.footer_position},
      {"inside the footer", image_size - 1},
  };
  for (const auto& [boundary, length] : dynamic_cuts) {
    // `length` is captured by an initialiser because C++17 does not let a lambda capture a
    // structured binding by its name alone.
    out.push_back({std::string("dynamic cut ") + boundary,
                   [length = length] { return cut(dynamic_image().image(), length); },
                   outcome::refused});
  }
  // The fixed image is 8192 bytes of data and a footer of 512, 8704 in all. The cuts end inside
  // the data, drop the whole footer, and drop only the footer's last byte.
  for (const std::uint64_t length :
       {std::uint64_t{1023}, std::uint64_t{8 * kib}, std::uint64_t{8 * kib + 511}}) {
    out.push_back({"fixed cut at " + std::to_string(length),
                   [length] { return cut(fixed_image().image(), length); }, outcome::refused});
  }
  // The image's last 512 bytes now start one byte into the footer, so the cookie is no longer at
  // their front.
  out.push_back({"dynamic with a byte after its footer",
                 dynamic_with([](vhd_builder image) { return image.trailing(1); }),
                 outcome::refused});
  return out;
}

// Rows are filled by position: name, image, outcome, read as {unit, position, count}, data_at,
// host_untouched. A {} keeps the default read of sector 0 where a later field must be given. A
// read starts at position * unit and covers count * unit bytes, so {4096, 3, 1} is the whole of
// block 3, and a unit or count of 0 covers no bytes.
std::vector<hostile_case> structure_cases() {
  const std::uint64_t block_0 = where.block_positions.at(0);
  return {
      // Sound images, for contrast: data where it is stored, zeros where nothing is.
      {"dynamic, an allocated block", dynamic_with(as_is), outcome::data, {}, data_sector(0)},
      {"dynamic, an unallocated block", dynamic_with(as_is), outcome::zeros, {512, 8, 1}},
      {"fixed, a sector", fixed_with(as_is), outcome::data, {512, 3, 1}, 3 * 512},

      // Cut inside, the footer kept: the probe accepts, reads of what is gone fail.
      {"cut after the header: the footer is read as the table",
       [] { return cut_keeping_footer(dynamic_image().image(), where.table_position); },
       outcome::fails},
      {"cut inside block 0: its sector 2 is now the footer",
       [] { return cut_keeping_footer(dynamic_image().image(), data_sector(0, 2)); },
       outcome::data,
       {512, 2, 1},
       data_sector(0, 2)},
      {"cut inside block 0: its sector 3 is gone",
       [] { return cut_keeping_footer(dynamic_image().image(), data_sector(0, 2)); },
       outcome::fails,
       {512, 3, 1}},
      {"cut before block 3: block 0 still reads",
       [] { return cut_keeping_footer(dynamic_image().image(), where.block_positions.at(3)); },
       outcome::data,
       {},
       data_sector(0)},
      {"cut before block 3: block 3 fails",
       [] { return cut_keeping_footer(dynamic_image().image(), where.block_positions.at(3)); },
       outcome::fails,
       {512, 24, 1}},

      // The cookie right and the rest wrong.
      {"cookie, then 0xFF", cookie_then(0xFF), outcome::refused},
      {"cookie, then zeros", cookie_then(0), outcome::refused},
      {"version 1.1",
       dynamic_with([](vhd_builder image) { return image.footer_u32(12, 0x00010001); }),
       outcome::refused},
      {"no reserved feature bit",
       dynamic_with([](vhd_builder image) { return image.footer_u32(8, 0xFFFFFFFD); }),
       outcome::refused},
      {"differencing", dynamic_with([](vhd_builder image) { return image.footer_u32(60, 4); }),
       outcome::refused},
      {"disk type 0", fixed_with([](vhd_builder image) { return image.footer_u32(60, 0); }),
       outcome::refused},
      {"disk type 2^32 - 1",
       fixed_with([](vhd_builder image) { return image.footer_u32(60, 0xFFFFFFFF); }),
       outcome::refused},
      {"footer copy differs in its reserved bytes",
       dynamic_with([](vhd_builder image) { return image.break_footer_copy(300); }),
       outcome::refused},
      {"unchecked fields wrong: checksums, Current Size, header cookie and version",
       dynamic_with([](vhd_builder image) {
         // Footer bytes 64 and 48 are its checksum and Current Size; header bytes 0, 24 and 36 are
         // its cookie, version and checksum. The row still expects block 0's data, so a module
         // that began to check one of them would fail here.
         return image.footer_u32(64, 0xDEADBEEF)
             .footer_u64(48, all_ones)
             .header_bytes(0, "junkjunk")
             .header_u32(24, 0)
             .header_u32(36, 0)
             .keep_checksums();
       }),
       outcome::data,
       {},
       data_sector(0)},

      // Data Offset: where the dynamic header is read from.
      {"Data Offset 2^64 - 1", data_offset(all_ones), outcome::refused},
      {"Data Offset 2^64 - 40: the header would end at 2^64", data_offset(all_ones - 39),
       outcome::refused},
      {"Data Offset at the end of the image", data_offset(image_size), outcome::refused},
      {"Data Offset 39 bytes before the end", data_offset(image_size - 39), outcome::refused},
      // The header is then the footer's last 40 reserved bytes, all zeros: Block Size 0.
      {"Data Offset 40 bytes before the end",
       data_offset(image_size - 40),
       outcome::fails,
       {},
       0,
       true},
      // The header is then the footer copy: the table at 0 holds "cone..." as entries.
      {"Data Offset 0", data_offset(0), outcome::fails},

      // Table Offset: where the Block Allocation Table is read from.
      {"Table Offset 2^64 - 1", table_at(all_ones), outcome::fails},
      {"Table Offset 2^64 - 4, block 1's entry past 2^64",
       table_at(all_ones - 3),
       outcome::fails,
       {512, 8, 1},
       0,
       true},
      {"Table Offset past the end", table_at(image_size), outcome::fails},
      {"Table Offset in the footer copy", table_at(0), outcome::fails},

      // Block Size: the virtual bytes per table entry.
      {"Block Size 0", block_size(0), outcome::fails, {}, 0, true},
      {"Block Size 0, nothing to read", block_size(0), outcome::data, {512, 9, 0}, 0, true},
      {"Block Size 1: sector 0 is data sector 0 of block 0",
       block_size(1),
       outcome::data,
       {},
       data_sector(0)},
      {"Block Size 1: the entry of byte 2^62 is past 2^64",
       block_size(1),
       outcome::fails,
       {1, two_to(62), 1},
       0,
       true},
      {"Block Size 513: sector 1 is data sector 1 of block 0",
       block_size(513),
       outcome::data,
       {512, 1, 1},
       data_sector(0, 1)},
      {"Block Size 513: sector 2 is in unallocated block 1",
       block_size(513),
       outcome::zeros,
       {512, 2, 1}},
      {"Block Size 2^31: block 0's data lies past the end", block_size(two_to(31)), outcome::fails},
      {"Block Size 2^31: block 1 is unallocated",
       block_size(two_to(31)),
       outcome::zeros,
       {1, two_to(31), 512}},
      {"Block Size 2^32 - 1: block 0's data lies past the end", block_size(0xFFFFFFFF),
       outcome::fails},
      {"Block Size 2^32 - 1: block 1 is unallocated",
       block_size(0xFFFFFFFF),
       outcome::zeros,
       {1, 0xFFFFFFFF, 1024}},

      // Table entries that point somewhere odd.
      {"entry past the end", entry_0(0x00FFFFFF), outcome::fails},
      {"entry 2^32 - 2", entry_0(0xFFFFFFFE), outcome::fails},
      {"entry whose data is the table itself",
       entry_0(static_cast<std::uint32_t>(where.table_position / 512 - 1)),
       outcome::data,
       {},
       where.table_position},
      {"entry 0: the data is the header", entry_0(0), outcome::data, {}, where.header_position},
      {"entry whose data is the footer",
       entry_0(static_cast<std::uint32_t>(where.footer_position / 512 - 1)),
       outcome::data,
       {},
       where.footer_position},
      {"entry whose data starts at the end",
       entry_0(static_cast<std::uint32_t>(where.footer_position / 512)), outcome::fails},
      {"block 1 shares block 0's data",
       dynamic_with([block_0](vhd_builder image) {
         // Entries count in sectors, hence the division. Sector 8 is the first of block 1, so with
         // this entry it must give the same bytes as sector 0.
         return image.table_entry(1, static_cast<std::uint32_t>(block_0 / 512));
       }),
       outcome::data,
       {512, 8, 1},
       data_sector(0)},

      // Disk sizes.
      {"fixed disk of 0 bytes", [] { return vhd_builder::fixed(0).image(); }, outcome::refused},
      // Its table is empty, so the entry of block 0 is read from the footer.
      {"dynamic disk of 0 bytes", [] { return vhd_builder::dynamic(0).image(); }, outcome::fails},
      {"dynamic disk of 0 bytes, nothing to read",
       [] { return vhd_builder::dynamic(0).image(); },
       outcome::data,
       {512, 0, 0},
       0,
       true},
      {"dynamic disk of 2^64 - 1: sector 0",
       dynamic_with([](vhd_builder image) { return image.footer_u64(40, all_ones); }),
       outcome::data,
       {},
       data_sector(0)},
      {"dynamic disk of 2^64 - 1: its last byte",
       dynamic_with([](vhd_builder image) { return image.footer_u64(40, all_ones); }),
       outcome::fails,
       {1, all_ones - 1, 1}},
      {"dynamic disk of 2^64 - 1: the sector that ends at 2^64",
       dynamic_with([](vhd_builder image) { return image.footer_u64(40, all_ones); }),
       outcome::fails,
       {512, two_to(55) - 1, 1},
       0,
       true},
      {"fixed disk of 2^64 - 1: sector 0",
       fixed_with([](vhd_builder image) { return image.footer_u64(40, all_ones); }), outcome::data},
      {"fixed disk of 2^64 - 1: a sector far past the image",
       fixed_with([](vhd_builder image) { return image.footer_u64(40, all_ones); }),
       outcome::fails,
       {512, two_to(55) - 2, 1}},

      // Positions and counts whose byte range does not fit in 64 bits.
      {"dynamic, position + count past 2^64",
       dynamic_with(as_is),
       outcome::fails,
       {1, all_ones, 2},
       0,
       true},
      {"dynamic, position x unit past 2^64",
       dynamic_with(as_is),
       outcome::fails,
       {512, two_to(55), 1},
       0,
       true},
      {"fixed, position x unit past 2^64", fixed_with(as_is), outcome::fails, {512, two_to(55), 1}},

      // Unit 0 and huge units.
      {"dynamic, unit 0", dynamic_with(as_is), outcome::data, {0, 5, 3}, 0, true},
      {"fixed, unit 0", fixed_with(as_is), outcome::data, {0, 5, 3}},
      // position + count past 2^64 at unit 0: a dynamic disk refuses the range, a fixed
      // one passes it to its host stream, which reads nothing and succeeds.
      {"dynamic, unit 0, position + count past 2^64",
       dynamic_with(as_is),
       outcome::fails,
       {0, all_ones, 2},
       0,
       true},
      {"fixed, unit 0, position + count past 2^64",
       fixed_with(as_is),
       outcome::data,
       {0, all_ones, 2}},
      {"dynamic, unit 2^32 - 1, nothing to read",
       dynamic_with(as_is),
       outcome::data,
       {0xFFFFFFFF, 3, 0},
       0,
       true},
      {"dynamic, unit 2^32 - 1, past 2^64",
       dynamic_with(as_is),
       outcome::fails,
       {0xFFFFFFFF, two_to(33), 1},
       0,
       true},
      {"fixed, unit 2^32 - 1, past the image",
       fixed_with(as_is),
       outcome::fails,
       {0xFFFFFFFF, 1, 1}},
      {"dynamic, unit 4096: block 3 whole",
       dynamic_with(as_is),
       outcome::data,
       {4096, 3, 1},
       data_sector(3)},
      {"fixed, unit 4096: the second 4 KiB", fixed_with(as_is), outcome::data, {4096, 1, 1}, 4096},
  };
}

}  // namespace

// Makes the whole list anew on each call, the truncated images first. Copying rows costs little,
// since a row holds the function that makes its image and not the bytes.
std::vector<hostile_case> hostile_cases() {
  std::vector<hostile_case> cases = truncated_cases();
  const std::vector<hostile_case> more = structure_cases();
  cases.insert(cases.end(), more.begin(), more.end());
  return cases;
}

}  // namespace test
