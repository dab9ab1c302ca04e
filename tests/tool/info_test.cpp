// zel-vhd info: the item's name and each disk's facts, as text and as JSON.
#include <gtest/gtest.h>

#include "info_text.hpp"
#include "scratch_dir.hpp"
#include "tool_runner.hpp"
#include "vhd_builder.hpp"

namespace tool_test {
namespace {

using test::bytes;
using test::kib;
using test::mib;
using test::vhd_builder;

// The reason given for a file whose last 512 bytes are no footer, as the text report and the
// messages on standard error print it: the quotes around the cookie stand bare.
const std::string no_footer =
    "its last 512 bytes hold no VHD footer (no cookie \"conectix\"): it is not a VHD image, or a "
    "fixed one cut short";
// The same sentence as it stands inside a JSON string, where each quote carries a backslash. The
// two constants must be changed together, since the tests expect one reason in both forms.
const std::string json_no_footer =
    "its last 512 bytes hold no VHD footer (no cookie \\\"conectix\\\"): it is not a VHD "
    "image, or a fixed one cut short";

// Gives each test three files of its own: two images and one file that is none. The builders are
// kept beside the paths because plain_disk_lines derives the expected text from them, so the
// expectation and the bytes on disk come from one source. Members are initialised in the order
// they are declared, so the directory and the builders must stay above the paths that use them.
class info_test : public ::testing::Test {
 protected:
  scratch_dir files;
  const vhd_builder fixed_image = vhd_builder::fixed(mib);
  // The odd 512 bytes put a fourth block in the table: 6291968 bytes in blocks of 2097152 give
  // three full blocks and one that holds a single sector. Only block 1, a full one, is allocated,
  // so the allocated size is 2097152.
  const vhd_builder dynamic_image = vhd_builder::dynamic(6 * mib + 512).allocate(1);
  const std::string fixed = files.write("fixed.vhd", fixed_image.image());
  const std::string dynamic = files.write("dynamic.vhd", dynamic_image.image());
  // Longer than a footer, so that it is turned down for what its last 512 bytes hold and not for
  // being too short to hold one.
  const std::string not_vhd = files.write("notes.txt", test::counting_bytes(4096));
};

TEST_F(info_test, text_names_the_item_and_every_disk) {
  const tool_result result = run_tool({"info", fixed, dynamic});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  // Compared whole, so an extra, missing or reordered line fails too. The sizes are cut to tenths,
  // not rounded up: 6291968 * 10 / 1048576 gives 60, shown as 6.0 MiB.
  EXPECT_EQ(result.out, "Virtual Hard Disks\n" + plain_disk_lines(1, fixed, fixed_image) +
                            plain_disk_lines(2, dynamic, dynamic_image));
}

// The heading follows the number of disks: "Disk" here, "Disks" with two. The dynamic image,
// second in the test above, is now disk 1.
TEST_F(info_test, one_image_gives_the_singular_item_name) {
  const tool_result result = run_tool({"info", dynamic});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "Virtual Hard Disk\n" + plain_disk_lines(1, dynamic, dynamic_image));
}

// What the test builder writes in every footer: its creator, Unique Id and Time Stamp.
const std::string builder_facts =
    "\"creator\": {\"application\": \"zelt\", \"version\": \"1.0\", \"host_os\": \"Wi2k\"}, "
    "\"uuid\": \"a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf\", \"timestamp\": \"2022-06-01T13:46:18Z\", ";

TEST_F(info_test, json_holds_the_same_facts) {
  const tool_result result = run_tool({"info", "--json", fixed, dynamic});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  // Written out by hand rather than built by a helper, so a change to the fixture's sizes must be
  // carried into it. The geometry warnings come from rounding down to whole cylinders: 30 * 4 * 17
  // sectors of 512 bytes are 1044480, 4096 short of the fixed disk's 1048576.
  EXPECT_EQ(result.out,
            "{\"item\": \"Virtual Hard Disks\", \"disks\": ["
            "{\"number\": 1, \"origin\": \"" +
                fixed +
                "\", \"size\": 1048576, "
                "\"size_text\": \"1.0 MiB\", \"native_unit\": 512, \"type\": \"fixed\", " +
                builder_facts +
                "\"original_size\": 1048576, \"current_size\": 1048576, "
                "\"geometry\": {\"cylinders\": 30, \"heads\": 4, \"sectors_per_track\": 17}, "
                "\"saved_state\": false, "
                "\"check\": {\"corruptions\": 0, \"leaks\": 0, \"warnings\": 1, \"summary\": "
                "\"1 warning; the first: the Disk Geometry (30/4/17) gives 1044480 bytes, the "
                "Current Size 1048576\"}, \"unreadable\": [], "
                "\"partition_table\": {\"kind\": \"none\", \"id\": null, \"sector_size\": 512, "
                "\"partitions\": [], \"damage\": []}}, "
                "{\"number\": 2, \"origin\": \"" +
                dynamic +
                "\", \"size\": 6291968, "
                "\"size_text\": \"6.0 MiB\", \"native_unit\": 512, \"type\": \"dynamic\", " +
                builder_facts +
                "\"original_size\": 6291968, \"current_size\": 6291968, "
                "\"geometry\": {\"cylinders\": 180, \"heads\": 4, \"sectors_per_track\": 17}, "
                "\"saved_state\": false, \"block_size\": 2097152, \"table_entries\": 4, "
                "\"allocated_bytes\": 2097152, "
                "\"check\": {\"corruptions\": 0, \"leaks\": 0, \"warnings\": 1, \"summary\": "
                "\"1 warning; the first: the Disk Geometry (180/4/17) gives 6266880 bytes, the "
                "Current Size 6291968\"}, \"unreadable\": [], "
                "\"partition_table\": {\"kind\": \"none\", \"id\": null, \"sector_size\": 512, "
                "\"partitions\": [], \"damage\": []}}], \"left_out\": [], "
                "\"left_out_reasons\": [], \"unreadable\": []}\n");
}

// The module leaves out a file that holds no image; the disks keep the images' order
// and the tool names the file it left out.
TEST_F(info_test, a_file_that_is_not_vhd_between_two_images_is_left_out) {
  // A file left out does not fail the run as long as some image is accepted, hence exit code 0.
  const tool_result text = run_tool({"info", fixed, not_vhd, dynamic});
  EXPECT_EQ(text.exit_code, 0);
  // Disks are numbered among the accepted images, so the third argument is disk 2. Files left out
  // follow after all the disks.
  EXPECT_EQ(text.out, "Virtual Hard Disks\n" + plain_disk_lines(1, fixed, fixed_image) +
                          plain_disk_lines(2, dynamic, dynamic_image) + "  left out: " + not_vhd +
                          " (" + no_footer + ")\n");

  const tool_result json = run_tool({"info", "--json", fixed, not_vhd, dynamic});
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_NE(json.out.find("\"number\": 2, \"origin\": \"" + dynamic + "\""), std::string::npos)
      << json.out;
  // Reasons stand in an array parallel to the names. The names are directly followed by the
  // reasons here because no "left_out_bytes" array is given when the names are UTF-8.
  EXPECT_NE(json.out.find("\"left_out\": [\"" + not_vhd + "\"], \"left_out_reasons\": [\"" +
                          json_no_footer + "\"], \"unreadable\": []}"),
            std::string::npos)
      << json.out;
}

// The same image named twice gives two disks; neither is taken for left out.
TEST_F(info_test, an_image_named_twice_gives_two_disks) {
  const tool_result result = run_tool({"info", "--json", fixed, fixed});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.out.find("\"number\": 2, \"origin\": \"" + fixed + "\""), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\"left_out\": []"), std::string::npos) << result.out;
}

TEST_F(info_test, json_escapes_quotes_backslashes_and_control_characters_in_paths) {
  // On disk the name holds a real quote, one backslash and a tab; the C++ escapes are gone by
  // then.
  const std::string odd = files.write("a\"b\\c\td.vhd", vhd_builder::fixed(4096).image());
  const tool_result result = run_tool({"info", "--json", odd});
  EXPECT_EQ(result.exit_code, 0);
  // Only the file's own name is written with JSON escapes, so the check relies on the scratch
  // directory's path needing none.
  EXPECT_NE(result.out.find("\"origin\": \"" + files.path("a\\\"b\\\\c\\td.vhd") + "\""),
            std::string::npos)
      << result.out;
}

// With no image accepted the report still comes, on standard output, with every file
// and its reason; the module's log line and the tool's sentence go to standard error.
TEST_F(info_test, a_run_that_accepts_nothing_still_reports_every_file) {
  // Dropping the last 512 bytes takes away the closing footer but leaves the copy at the start of
  // a dynamic image. That copy is what leads to the "cut short" reason instead of the plain one
  // that notes.txt gets.
  bytes cut = dynamic_image.image();
  cut.resize(cut.size() - 512);
  const std::string cut_vhd = files.write("cut.vhd", cut);
  const std::string cut_short =
      "the file looks cut short: it starts as a dynamic VHD image does, with a copy of the "
      "footer, but does not end with the footer";
  // One sentence covers both files, in the order of the arguments and joined by "; ".
  const std::string message = "zel-vhd: no VHD image found: '" + not_vhd +
                              "' is left out: " + no_footer + "; '" + cut_vhd +
                              "' is left out: " + cut_short + "\n";

  const tool_result text = run_tool({"info", not_vhd, cut_vhd});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_EQ(text.out, "No disk item: no image accepted\n  left out: " + not_vhd + " (" + no_footer +
                          ")\n  left out: " + cut_vhd + " (" + cut_short + ")\n");
  // rfind with position 0 matches at the very start only, so the log line must come before the
  // tool's sentence. The rest of its wording is left open.
  EXPECT_EQ(text.err.rfind("Exception in ", 0), 0u) << "the module's log line: " << text.err;
  // The size is compared first because the subtraction below it would wrap around on a shorter
  // text and make compare throw.
  EXPECT_TRUE(text.err.size() >= message.size() &&
              text.err.compare(text.err.size() - message.size(), message.size(), message) == 0)
      << text.err;

  const tool_result json = run_tool({"info", "--json", not_vhd, cut_vhd});
  EXPECT_EQ(json.exit_code, 1);
  // The item is null, not an empty name, when there is no disk. cut_short serves both reports as
  // it is, since it holds nothing that JSON escapes.
  EXPECT_EQ(json.out, "{\"item\": null, \"disks\": [], \"left_out\": [\"" + not_vhd + "\", \"" +
                          cut_vhd + "\"], \"left_out_reasons\": [\"" + json_no_footer + "\", \"" +
                          cut_short + "\"], \"unreadable\": []}\n");
  // Asking for JSON changes standard output alone. This also needs a log line that is the same
  // from run to run.
  EXPECT_EQ(json.err, text.err);
}

// The footer's fields as info shows them, over the values that matter at their edges.
TEST_F(info_test, shows_the_footers_fields_whatever_they_hold) {
  // One altered image with the fragment expected in each report. A text fragment may span several
  // adjacent lines.
  struct field_case {
    const char* name;
    vhd_builder image;
    std::string text;  // a line of the text report
    std::string json;  // members of the disk's JSON object
  };
  // Packed fields are split by bits: version 0x000A0002 reads 10.2, and geometry 0xFFFF10FF reads
  // 65535, 16 and 255. Allocation counts only bytes inside the disk: with 1179648 bytes in blocks
  // of 524288, block 0 counts in full and block 2 for the last 131072, together 655360. In the
  // last case the header claims one entry, yet both allocated blocks of 2 MiB are counted.
  // Creators are given with an explicit length, without which a literal would end at its first
  // NUL.
  const std::vector<field_case> cases = {
      {"time stamp 0: the format's epoch", vhd_builder::fixed(mib).footer_u32(24, 0),
       "    time stamp: 2000-01-01T00:00:00Z\n", "\"timestamp\": \"2000-01-01T00:00:00Z\""},
      {"the last second a time stamp holds", vhd_builder::fixed(mib).footer_u32(24, 0xFFFFFFFF),
       "    time stamp: 2136-02-07T06:28:15Z\n", "\"timestamp\": \"2136-02-07T06:28:15Z\""},
      {"a creator of control characters and bytes that are not UTF-8, a host OS of none",
       vhd_builder::fixed(mib)
           .creator(std::string("\x01\xff\"\\", 4))
           .footer_u32(32, 0x000A0002)
           .footer_u32(36, 0x01020304),
       "    creator: \"\\x01\\xff\"\\\\\" 10.2 on 0x01020304\n",
       "\"creator\": {\"application\": \"\\u0001\\ufffd\\\"\\\\\", \"version\": \"10.2\", "
       "\"host_os\": \"0x01020304\"}"},
      {"a creator padded with NULs, on a Macintosh",
       vhd_builder::fixed(mib).creator(std::string("vs\0\0", 4)).footer_u32(36, 0x4D616320),
       "    creator: \"vs\" 1.0 on Mac\n",
       "\"creator\": {\"application\": \"vs\", \"version\": \"1.0\", \"host_os\": \"Mac\"}"},
      {"a saved state", vhd_builder::fixed(mib).footer_bytes(84, "\x01"), "    saved state: yes\n",
       "\"saved_state\": true"},
      {"sizes that disagree", vhd_builder::fixed(mib).footer_u64(48, 3 * mib),
       "    original size: 1048576 bytes (1.0 MiB)\n    current size: 3145728 bytes (3.0 MiB)\n",
       "\"original_size\": 1048576, \"current_size\": 3145728"},
      {"a geometry past what writers derive", vhd_builder::fixed(mib).footer_u32(56, 0xFFFF10FF),
       "    geometry: 65535 cylinders, 16 heads, 255 sectors per track\n",
       "\"geometry\": {\"cylinders\": 65535, \"heads\": 16, \"sectors_per_track\": 255}"},
      {"blocks of 512 KiB, the last one partly past the disk's end",
       vhd_builder::dynamic(mib + 128 * kib, 512 * kib).allocate(0).allocate(2),
       "    block size: 524288 bytes (512.0 KiB)\n    table entries: 3\n    allocated: 655360 "
       "bytes (640.0 KiB)\n",
       "\"block_size\": 524288, \"table_entries\": 3, \"allocated_bytes\": 655360"},
      {"no block allocated", vhd_builder::dynamic(4 * mib), "    allocated: 0 bytes (0 B)\n",
       "\"allocated_bytes\": 0"},
      {"Block Size 0: nothing to count by",
       vhd_builder::dynamic(4 * mib).allocate(0).header_u32(32, 0),
       "    allocated: unknown (Block Size is 0)\n", "\"allocated_bytes\": null"},
      {"a table past the end of the file",
       vhd_builder::dynamic(4 * mib).allocate(0).header_u64(16, std::uint64_t{1} << 40),
       "    allocated: unknown (the table reaches past the end of the file)\n",
       "\"allocated_bytes\": null"},
      {"Max Table Entries that disagree with the disk's size",
       vhd_builder::dynamic(4 * mib).allocate(0).allocate(1).header_u32(28, 1),
       "    table entries: 1\n    allocated: 4194304 bytes (4.0 MiB)\n",
       "\"table_entries\": 1, \"allocated_bytes\": 4194304"},
  };
  for (const field_case& c : cases) {
    // Puts the case's name into every failure below, which would otherwise not tell which row of
    // the table it came from.
    SCOPED_TRACE(c.name);
    // Every case reuses this one name, so both runs must be done before the next case writes its
    // image.
    const std::string image = files.write("image.vhd", c.image.image());
    const tool_result text = run_tool({"info", image});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    // Searched for rather than compared whole, because an altered field may also change other
    // lines, such as the check's summary.
    EXPECT_NE(text.out.find(c.text), std::string::npos) << text.out;
    const tool_result json = run_tool({"info", "--json", image});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    EXPECT_NE(json.out.find(c.json), std::string::npos) << json.out;
  }
}

// A fixed image has no dynamic header: none of its members are given.
TEST_F(info_test, a_fixed_image_gives_no_block_members) {
  const tool_result json = run_tool({"info", "--json", fixed});
  EXPECT_EQ(json.exit_code, 0);
  // The member must be absent, which differs from the null that a dynamic image gives when its
  // allocation cannot be counted.
  EXPECT_EQ(json.out.find("block_size"), std::string::npos) << json.out;
  EXPECT_EQ(json.out.find("allocated_bytes"), std::string::npos) << json.out;
}

}  // namespace
}  // namespace tool_test
