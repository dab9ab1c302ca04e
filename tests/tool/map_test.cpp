// zel-vhd map on damaged images from the test builder, whose runs qemu-img cannot give:
// a run that cannot be read is shown so, and not present in the JSON.
#include <gtest/gtest.h>

#include <string>

#include "scratch_dir.hpp"
#include "tool_runner.hpp"
#include "vhd_builder.hpp"

namespace tool_test {
namespace {

using test::mib;
using test::vhd_builder;

TEST(map, a_block_past_the_files_end_is_not_present) {
  const scratch_dir files;
  const vhd_builder image = vhd_builder::dynamic(6 * mib).fill_block(0).table_entry(1, 0x7fffff00);
  const std::string path = files.write("bad.vhd", image.image());
  const std::uint64_t data = image.layout().block_positions.at(0) + 512;

  const tool_result json = run_tool({"map", "--json", path});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out,
            "[{ \"start\": 0, \"length\": 2097152, \"depth\": 0, \"present\": true, \"zero\": "
            "false, \"data\": true, \"offset\": " +
                std::to_string(data) +
                "},\n"
                "{ \"start\": 2097152, \"length\": 2097152, \"depth\": 0, \"present\": false, "
                "\"zero\": false, \"data\": false},\n"
                "{ \"start\": 4194304, \"length\": 2097152, \"depth\": 0, \"present\": true, "
                "\"zero\": true, \"data\": false}]\n");
  const tool_result text = run_tool({"map", path});
  EXPECT_NE(text.out.find("\n2097152              2097152              -                    "
                          "unreadable\n"),
            std::string::npos)
      << text.out;
}

// A block that the file's end cuts in two: the part in the file is stored, the rest
// cannot be read.
TEST(map, a_block_cut_by_the_files_end_is_split_there) {
  const scratch_dir files;
  test::bytes image = vhd_builder::dynamic(4 * mib).fill_block(1).image();
  image.resize(image.size() - 512 - mib);  // the footer and the block's second half
  const std::uint64_t data =
      vhd_builder::dynamic(4 * mib).fill_block(1).layout().block_positions.at(1) + 512;
  // The module refuses an image without its footer: the copy at the start must be
  // the footer again at the end for the module to open it.
  const test::bytes footer(image.begin(), image.begin() + 512);
  image.insert(image.end(), footer.begin(), footer.end());
  const tool_result json = run_tool({"map", "--json", files.write("cut.vhd", image)});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  const std::uint64_t stored = image.size() - data;  // the footer's bytes are read as data
  EXPECT_NE(
      json.out.find("{ \"start\": 2097152, \"length\": " + std::to_string(stored) +
                    ", \"depth\": 0, \"present\": true, \"zero\": false, \"data\": true, "
                    "\"offset\": " +
                    std::to_string(data) + "},\n{ \"start\": " + std::to_string(2 * mib + stored) +
                    ", \"length\": " + std::to_string(2 * mib - stored) +
                    ", \"depth\": 0, \"present\": false"),
      std::string::npos)
      << json.out;
}

}  // namespace
}  // namespace tool_test
