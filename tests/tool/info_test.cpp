// zel-vhd info: the item's name and each disk's facts, as text and as JSON.
#include <gtest/gtest.h>

#include "scratch_dir.hpp"
#include "tool_runner.hpp"
#include "vhd_builder.hpp"

namespace tool_test {
namespace {

using test::mib;
using test::vhd_builder;

// The files member must stay first: the initializers of the paths below write into it, and members
// are initialized in the order of their declaration.
class info_test : public ::testing::Test {
 protected:
  scratch_dir files;
  const std::string fixed = files.write("fixed.vhd", vhd_builder::fixed(mib).image());
  // 6 MiB + 512 is 6291968 bytes, one sector more than a round size, so the tests can tell the
  // exact byte count from the rounded "6.0 MiB".
  const std::string dynamic =
      files.write("dynamic.vhd", vhd_builder::dynamic(6 * mib + 512).allocate(1).image());
  const std::string not_vhd = files.write("notes.txt", test::counting_bytes(4096));
};

// The whole output is compared, so a change of wording, spacing or order in the text fails here.
// Disks are numbered from 1 in the order of the arguments.
TEST_F(info_test, text_names_the_item_and_every_disk) {
  const tool_result result = run_tool({"info", fixed, dynamic});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "Virtual Hard Disks\n"
            "  disk 1: " +
                fixed +
                "\n"
                "    size: 1048576 bytes (1.0 MiB)\n"
                "    native unit: 512 bytes\n"
                "    partition table: none\n"
                "  disk 2: " +
                dynamic +
                "\n"
                "    size: 6291968 bytes (6.0 MiB)\n"
                "    native unit: 512 bytes\n"
                "    partition table: none\n");
}

TEST_F(info_test, one_image_gives_the_singular_item_name) {
  const tool_result result = run_tool({"info", dynamic});
  EXPECT_EQ(result.exit_code, 0);
  // The item's name depends on the number of disks: one gives "Disk", two give "Disks" as in the
  // test above.
  EXPECT_EQ(result.out,
            "Virtual Hard Disk\n"
            "  disk 1: " +
                dynamic +
                "\n"
                "    size: 6291968 bytes (6.0 MiB)\n"
                "    native unit: 512 bytes\n"
                "    partition table: none\n");
}

TEST_F(info_test, json_holds_the_same_facts) {
  const tool_result result = run_tool({"info", "--json", fixed, dynamic});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  // A disk without partitions still carries the full partition_table object, with a null id and
  // empty lists, and left_out and unreadable are present when empty. Programs that read the JSON
  // can thus rely on the keys; the whole document is one line.
  EXPECT_EQ(result.out,
            "{\"item\": \"Virtual Hard Disks\", \"disks\": ["
            "{\"number\": 1, \"origin\": \"" +
                fixed +
                "\", \"size\": 1048576, "
                "\"size_text\": \"1.0 MiB\", \"native_unit\": 512, "
                "\"partition_table\": {\"kind\": \"none\", \"id\": null, \"sector_size\": 512, "
                "\"partitions\": [], \"damage\": []}}, "
                "{\"number\": 2, \"origin\": \"" +
                dynamic +
                "\", \"size\": 6291968, "
                "\"size_text\": \"6.0 MiB\", \"native_unit\": 512, "
                "\"partition_table\": {\"kind\": \"none\", \"id\": null, \"sector_size\": 512, "
                "\"partitions\": [], \"damage\": []}}], \"left_out\": [], \"unreadable\": []}\n");
}

// The module leaves out a file that holds no image; the disks keep the images' order
// and the tool names the file it left out.
TEST_F(info_test, a_file_that_is_not_vhd_between_two_images_is_left_out) {
  // The text file stands in the middle, so a disk numbered by its argument would show up: the
  // dynamic image is the third argument but disk 2.
  const tool_result text = run_tool({"info", fixed, not_vhd, dynamic});
  EXPECT_EQ(text.exit_code, 0);
  // Leaving a file out is no failure: the exit code stays 0, and the note goes to standard output
  // after the last disk.
  EXPECT_EQ(text.out,
            "Virtual Hard Disks\n"
            "  disk 1: " +
                fixed +
                "\n"
                "    size: 1048576 bytes (1.0 MiB)\n"
                "    native unit: 512 bytes\n"
                "    partition table: none\n"
                "  disk 2: " +
                dynamic +
                "\n"
                "    size: 6291968 bytes (6.0 MiB)\n"
                "    native unit: 512 bytes\n"
                "    partition table: none\n"
                "  left out: " +
                not_vhd + " (no VHD image the module accepts)\n");

  const tool_result json = run_tool({"info", "--json", fixed, not_vhd, dynamic});
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_NE(json.out.find("\"number\": 2, \"origin\": \"" + dynamic + "\""), std::string::npos)
      << json.out;
  // The closing brace is part of the match, so this also pins that unreadable is empty: a file
  // that was read and not accepted counts as left out, not as unreadable.
  EXPECT_NE(json.out.find("\"left_out\": [\"" + not_vhd + "\"], \"unreadable\": []}"),
            std::string::npos)
      << json.out;
}

// The same image named twice gives two disks; neither is taken for left out.
TEST_F(info_test, an_image_named_twice_gives_two_disks) {
  const tool_result result = run_tool({"info", "--json", fixed, fixed});
  EXPECT_EQ(result.exit_code, 0);
  // The second disk has the same origin as the first, so an origin does not identify a disk; its
  // number does.
  EXPECT_NE(result.out.find("\"number\": 2, \"origin\": \"" + fixed + "\""), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\"left_out\": []"), std::string::npos) << result.out;
}

TEST_F(info_test, json_escapes_quotes_backslashes_and_control_characters_in_paths) {
  // The name on disk is a, a quote, b, a backslash, c, a real tab, and d.vhd.
  const std::string odd = files.write("a\"b\\c\td.vhd", vhd_builder::fixed(4096).image());
  const tool_result result = run_tool({"info", "--json", odd});
  EXPECT_EQ(result.exit_code, 0);
  // In JSON the quote and the backslash each gain a backslash, and the tab becomes the two
  // characters \t. The directory part is expected unchanged, so the scratch path itself must hold
  // nothing that needs escaping.
  EXPECT_NE(result.out.find("\"origin\": \"" + files.path("a\\\"b\\\\c\\td.vhd") + "\""),
            std::string::npos)
      << result.out;
}

}  // namespace
}  // namespace tool_test
