// zel-vhd check on images from the test builder that differ from a sound one in one
// place each: the finding's kind, its byte and its words, and check's exit code.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "scratch_dir.hpp"
#include "tool_runner.hpp"
#include "vhd_builder.hpp"

namespace tool_test {
namespace {

using test::bytes;
using test::mib;
using test::vhd_builder;

// "win " is a creator whose images every reader sizes alike: sound images of it give
// no warning for their geometry.
vhd_builder dynamic_image() { return vhd_builder::dynamic(4 * mib).creator("win ").fill_block(0); }
vhd_builder fixed_image() { return vhd_builder::fixed(mib).creator("win "); }

// The footer is taken to be the last 512 bytes, so this holds only for images without trailing
// bytes.
std::uint64_t footer_of(const bytes& image) { return image.size() - 512; }

// One row of the table below. Image and line are functions so that each image is built when its
// test runs, and so that the expected text can use positions that depend on the finished image's
// size.
struct check_case {
  const char* name;
  std::function<bytes()> image;
  int exit_code;
  // The start of the line that check prints for the finding: "  corruption at byte N:
  // ...", with N from the image.
  std::function<std::string(const bytes&)> line;
};

std::string at(const char* level, std::uint64_t byte, const std::string& problem) {
  // The leading line break and indent tie the match to the start of a printed line. The end stays
  // open, so a case may give only the first words of the problem.
  return std::string("\n  ") + level + " at byte " + std::to_string(byte) + ": " + problem;
}

// Shared positions for the cases: the header at 512, the table at 1536 and block 0 at 2048. They
// hold because no case that uses them moves these structures. This builder must be defined before
// the two constants, which are initialised from it in order.
const vhd_builder dynamic_layout = dynamic_image();
const std::uint64_t table = dynamic_layout.layout().table_position;
const std::uint64_t header = dynamic_layout.layout().header_position;

// The exit codes follow the level of the finding: warnings and notes leave 0, corruption gives 2
// and a leak 3. The builder recomputes checksums after an override, so the cases that change
// another field do not fail for their checksum instead.
const check_case check_cases[] = {
    {"footer_checksum",
     [] { return dynamic_image().footer_u32(64, 0x12345678).keep_checksums().image(); }, 2,
     [](const bytes& image) {
       return at("corruption", footer_of(image) + 64, "the footer's Checksum is 0x12345678");
     }},
    {"features", [] { return fixed_image().footer_u32(8, 1).image(); }, 2,
     [](const bytes& image) {
       return at("corruption", footer_of(image) + 8,
                 "Features is 0x00000001, without the bit 0x2 that every image sets");
     }},
    {"format_version", [] { return fixed_image().footer_u32(12, 0x00010001).image(); }, 2,
     [](const bytes& image) {
       // The high half of the value is the major version and the low half the minor one, so
       // 0x00010001 prints as 1.1.
       return at("corruption", footer_of(image) + 12,
                 "File Format Version is 1.1 (0x00010001), not 1.0");
     }},
    {"disk_type", [] { return fixed_image().footer_u32(60, 7).image(); }, 2,
     [](const bytes& image) {
       return at("corruption", footer_of(image) + 60,
                 "Disk Type is 7, none of fixed (2), dynamic (3) or differencing (4)");
     }},
    {"future_time_stamp", [] { return fixed_image().footer_u32(24, 0xF0000000).image(); }, 0,
     [](const bytes& image) {
       // The stamp counts seconds from the start of 2000: 0xF0000000 is 4026531840 seconds, or
       // 46603 days and 32640 seconds, which gives the 09:04:00. The case rests on the clock being
       // earlier than that.
       return at("warning", footer_of(image) + 24,
                 "the Time Stamp, 2127-08-06T09:04:00Z, lies in the future");
     }},
    {"geometry_of_another_creator", [] { return fixed_image().creator("abcd").image(); }, 0,
     [](const bytes& image) {
       // 1 MiB is 2048 sectors, but 30 x 4 x 17 is 2040, so the geometry falls 4096 bytes short.
       // Only the creator differs from the sound image, and that is what brings the warning out.
       return at("warning", footer_of(image) + 56,
                 "the Disk Geometry (30/4/17) gives 1044480 bytes, the Current Size 1048576");
     }},
    {"saved_state", [] { return fixed_image().footer_bytes(84, "\x01").image(); }, 0,
     [](const bytes& image) {
       return at("warning", footer_of(image) + 84,
                 "Saved State is 1: the image was closed with a virtual machine's state saved");
     }},
    {"reserved_bytes", [] { return fixed_image().footer_bytes(300, "boot").image(); }, 0,
     [](const bytes& image) {
       // The reserved bytes run from 85 to the footer's end, which makes 427. The byte expected is
       // that of the first one that is not zero, not the start of the field.
       return at("warning", footer_of(image) + 300,
                 "4 of the footer's 427 reserved bytes are not zero");
     }},
    {"fixed_cut_short",
     [] {
       bytes image = fixed_image().image();
       // Cut from the front, so that the footer stays at the end and is still found: 1048576 -
       // 4096 leaves the 1044480 bytes expected below.
       image.erase(image.begin(), image.begin() + 4096);
       return image;
     },
     2,
     [](const bytes& image) {
       return at("corruption", footer_of(image),
                 "the file holds 1044480 bytes before its footer, the disk's Original Size is "
                 "1048576");
     }},
    {"copy_differs", [] { return dynamic_image().break_footer_copy(24).image(); }, 2,
     [](const bytes&) {
       // The finding is placed at the start of the copy, not at the flipped byte 24, which shows
       // only in the name of the field.
       return at("corruption", 0,
                 "the copy of the footer at byte 0 differs from the footer in Time Stamp");
     }},
    {"header_cookie", [] { return dynamic_image().header_bytes(0, "cxsparsf").image(); }, 2,
     [](const bytes&) {
       return at("corruption", header,
                 "the dynamic disk header begins with \"cxsparsf\", not \"cxsparse\"");
     }},
    {"header_checksum",
     [] { return dynamic_image().header_u32(36, 0x11111111).keep_checksums().image(); }, 2,
     [](const bytes&) {
       return at("corruption", header + 36, "the dynamic disk header's Checksum is 0x11111111");
     }},
    {"header_version", [] { return dynamic_image().header_u32(24, 0x00020000).image(); }, 2,
     [](const bytes&) {
       return at("corruption", header + 24, "Header Version is 0x00020000, not 0x00010000");
     }},
    {"block_size_zero", [] { return dynamic_image().header_u32(32, 0).image(); }, 2,
     [](const bytes&) { return at("corruption", header + 32, "Block Size is 0"); }},
    {"block_size_not_a_power_of_two",
     [] { return dynamic_image().header_u32(32, 3 * mib).image(); }, 2,
     [](const bytes&) {
       // 3 MiB is 2 MiB + 1 MiB, so two bits are set. Only the stored field changes: the image is
       // still laid out with 2 MiB blocks.
       return at("corruption", header + 32,
                 "Block Size is 3145728, not a power of two of at least 512");
     }},
    {"too_few_table_entries", [] { return dynamic_image().header_u32(28, 1).image(); }, 2,
     [](const bytes&) {
       // 4194304 bytes in blocks of 2097152 need 2 entries. The table itself still holds both;
       // only the count in the header is lowered.
       return at("corruption", header + 28,
                 "Max Table Entries is 1, but the disk's 4194304 bytes need 2 entries");
     }},
    {"table_past_the_end", [] { return dynamic_image().header_u64(16, 1ull << 40).image(); }, 2,
     [](const bytes& image) {
       // 1 << 40 is the 1099511627776 in the text. The real table stays at its place, and only the
       // header points elsewhere.
       return at("corruption", header + 16,
                 "the table's 2 entries from Table Offset 1099511627776 reach past the file's "
                 "end at " +
                     std::to_string(image.size()));
     }},
    {"parent_name_without_a_parent",
     [] { return dynamic_image().header_bytes(64, std::string("\0p", 2)).image(); }, 0,
     [](const bytes&) {
       // The name in this case is built with an explicit length because it begins with a zero
       // byte; taken as a plain C string it would be empty and override nothing.
       return at("warning", header + 64,
                 "the Parent Unicode Name of an image that is not differencing is not zero");
     }},
    {"entry_past_the_end", [] { return dynamic_image().table_entry(0, 0x7fffff00).image(); }, 2,
     [](const bytes& image) {
       // 0x7fffff00 sectors of 512 bytes give 1099511496704. The finding's byte is that of the
       // entry in the table, here the first, not the place it points to.
       return at("corruption", table,
                 "block 0's table entry 0x7fffff00 puts it at byte 1099511496704, past the "
                 "file's end at " +
                     std::to_string(image.size()));
     }},
    {"block_over_the_table",
     [] { return dynamic_image().table_entry(1, static_cast<std::uint32_t>(table / 512)).image(); },
     2,
     [](const bytes&) {
       // Entry 1 is set to sector 3, the table's own start at 1536. The table's range counts its
       // two 4-byte entries without padding, so it ends at 1544; the block's range is its 512-byte
       // bitmap and 2 MiB of data. Range ends are exclusive.
       return at("corruption", table,
                 "the table (bytes " + std::to_string(table) + " to " + std::to_string(table + 8) +
                     ") overlaps block 1 (bytes " + std::to_string(table) + " to " +
                     std::to_string(table + 512 + 2 * mib) + ")");
     }},
    {"two_blocks_in_one_place",
     [] {
       const vhd_builder image = dynamic_image();
       // The sector must be read from a built layout first: block 0 lies at 2048, so both entries
       // become 4 and both blocks get the same range, 2048 to 2099712.
       const auto block0 = static_cast<std::uint32_t>(image.layout().block_positions.at(0) / 512);
       return dynamic_image().table_entry(1, block0).image();
     },
     2,
     [](const bytes&) {
       const std::uint64_t start = dynamic_layout.layout().block_positions.at(0);
       const std::string range =
           "(bytes " + std::to_string(start) + " to " + std::to_string(start + 512 + 2 * mib) + ")";
       return at("corruption", start, "block 1 " + range + " overlaps block 0 " + range);
     }},
    {"block_that_no_entry_names",
     [] { return dynamic_image().allocate(1).table_entry(1, 0xFFFFFFFF).image(); }, 3,
     [](const bytes& image) {
       // Block 1 is allocated after block 0 and so follows it directly, at 2099712. Its entry is
       // then overwritten as unallocated while its bytes stay, which leaves 2097664 bytes, bitmap
       // and data, up to the footer.
       const std::uint64_t start = dynamic_layout.layout().block_positions.at(0) + 512 + 2 * mib;
       return at("leak", start,
                 "bytes " + std::to_string(start) + " to " + std::to_string(footer_of(image)) +
                     " (" + std::to_string(footer_of(image) - start) +
                     " bytes) belong to no structure or block");
     }},
    {"dynamic_cut_short",
     [] {
       bytes image = dynamic_image().image();
       // Removes the footer and the last 1 MiB of block 0, so the file now ends in pattern bytes.
       // The footer's copy at byte 0 remains, so the file is still known as a VHD and the result
       // is corruption, not a check that could not complete.
       image.resize(image.size() - 512 - mib);
       return image;
     },
     2,
     [](const bytes& image) {
       return at("corruption", image.size() - 512,
                 "the last 512 bytes hold no footer (they begin with bytes ");
     }},
    {"differencing", [] { return dynamic_image().footer_u32(60, 4).image(); }, 0,
     [](const bytes& image) {
       // The type is overridden in the footer and its copy alike, so the two still agree. A note
       // does not change the exit code.
       return at("note", footer_of(image) + 60,
                 "a differencing image: its disk is its parent's, with the blocks stored here "
                 "over it");
     }},
};

class check_test : public ::testing::TestWithParam<check_case> {};

TEST_P(check_test, names_the_problem_at_its_byte_with_its_exit_code) {
  const scratch_dir files;
  const bytes image = GetParam().image();
  const std::string path = files.write("case.vhd", image);
  const tool_result result = run_tool({"check", path});
  EXPECT_EQ(result.exit_code, GetParam().exit_code) << result.out;
  EXPECT_EQ(result.err, "");
  // Searches for the expected line only, so further findings that follow from the same damage do
  // not fail the case; the full output is shown on failure.
  EXPECT_NE(result.out.find(GetParam().line(image)), std::string::npos) << result.out;
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(cases, check_test, ::testing::ValuesIn(check_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(check, a_sound_image_gives_no_problem_and_exit_code_0) {
  const scratch_dir files;
  for (const bytes& image : {dynamic_image().image(), fixed_image().image()}) {
    const tool_result result = run_tool({"check", files.write("sound.vhd", image)});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.out.find("\n  no problems found\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("corruption"), std::string::npos) << result.out;
  }
}

// check reads the files itself: a module that cannot be loaded is never looked for.
TEST(check, needs_no_module) {
  const scratch_dir files;
  const tool_result result = run_tool(
      {"--module", files.path("missing.so"), "check", files.write("a.vhd", fixed_image().image())});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("no problems found"), std::string::npos) << result.out;
}

TEST(check, a_file_that_is_no_vhd_cannot_be_checked) {
  const scratch_dir files;
  const tool_result result =
      run_tool({"check", files.write("notes.txt", test::counting_bytes(4096))});
  // Code 1 says that the check itself failed, which a caller can tell from the 2 of a damaged
  // image. A missing file gives the same code.
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.out.find("the check could not complete: neither the last 512 bytes nor the "
                            "first hold a VHD footer"),
            std::string::npos)
      << result.out;
  const tool_result missing = run_tool({"check", files.path("missing.vhd")});
  EXPECT_EQ(missing.exit_code, 1);
}

// Every entry past the end is found; the first three are shown and the rest counted,
// once, though findings of another kind (blocks cut short by the file's end) come
// between them.
TEST(check, repeats_are_counted_and_the_first_three_shown) {
  const scratch_dir files;
  vhd_builder image = vhd_builder::dynamic(16 * mib).creator("win ");
  // No block is allocated, so the image is just 2560 bytes: footer copy, header, padded table and
  // footer. Its last sector is number 4, and a block placed there starts inside the file but runs
  // past its end.
  const auto last_sector = static_cast<std::uint32_t>(image.image().size() / 512 - 1);
  for (std::uint32_t block = 0; block < 8; ++block) {
    // Blocks 1 and 3 get the other kind of finding. The six that start past the end are 0, 2, 4,
    // 5, 6 and 7, so 0, 2 and 4 are shown and three are left to count.
    image.table_entry(block, block == 1 || block == 3 ? last_sector : 0x10000000 + block);
  }
  const tool_result result = run_tool({"check", files.write("many.vhd", image.image())});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.out.find("block 4's table entry 0x10000004"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("block 5's table entry"), std::string::npos) << result.out;
  const std::string more = "  ... and 3 more like this (block-past-end)\n";
  const std::size_t at = result.out.find(more);
  EXPECT_NE(at, std::string::npos) << result.out;
  // Searching again from just behind the first match shows that the count is printed once, not
  // once for each run of like findings.
  EXPECT_EQ(result.out.find(more, at + 1), std::string::npos) << result.out;
  EXPECT_LT(result.out.find("block 4's table entry"), at) << result.out;
  EXPECT_NE(result.out.find("block 3's table entry 0x"), std::string::npos) << result.out;
}

TEST(check, json_has_qemu_img_checks_keys_and_the_findings) {
  const scratch_dir files;
  const bytes image = dynamic_image().table_entry(1, 0x7fffff00).image();
  const tool_result result = run_tool({"check", "--json", files.write("bad.vhd", image)});
  EXPECT_EQ(result.exit_code, 2);
  // Each part is searched for on its own, so the order of the keys is not tested. The bad entry
  // still counts as allocated, hence 2 of 2 clusters, and its byte is the table's start plus 4,
  // the second entry.
  for (const std::string& part :
       {std::string("\"format\": \"vpc\""), std::string("\"check-errors\": 0"),
        std::string("\"corruptions\": 1"), std::string("\"leaks\": 0"),
        "\"image-end-offset\": " + std::to_string(image.size()),
        std::string("\"total-clusters\": 2"), std::string("\"allocated-clusters\": 2"),
        "{\"severity\": \"corruption\", \"code\": \"block-past-end\", \"byte\": " +
            std::to_string(table + 4) + ", \"problem\": \"block 1's table entry 0x7fffff00"}) {
    EXPECT_NE(result.out.find(part), std::string::npos) << part << "\n" << result.out;
  }
}

// With several images the exit code is the worst: an incomplete check, then
// corruption, then leaks.
TEST(check, several_images_end_with_the_worst_code) {
  const scratch_dir files;
  const std::string sound = files.write("sound.vhd", fixed_image().image());
  const std::string leaking =
      files.write("leak.vhd", dynamic_image().allocate(1).table_entry(1, 0xFFFFFFFF).image());
  const std::string corrupt =
      files.write("corrupt.vhd", dynamic_image().table_entry(0, 0x7fffff00).image());
  const std::string text = files.write("notes.txt", test::counting_bytes(4096));
  // The worst code is not the highest number: 3 for a leak gives way to 2 for corruption, and both
  // to 1. The corrupt image stands between others in the second call, so neither the first nor the
  // last image alone decides.
  EXPECT_EQ(run_tool({"check", sound, leaking}).exit_code, 3);
  EXPECT_EQ(run_tool({"check", leaking, corrupt, sound}).exit_code, 2);
  EXPECT_EQ(run_tool({"check", corrupt, text}).exit_code, 1);
}

}  // namespace
}  // namespace tool_test
