// What makes nbdkit fail at start with the plugin's message, before it serves anything:
// files that cannot be used or that the module does not take, a module that is not one,
// parameters that make no sense.
#include <gtest/gtest.h>
#include <unistd.h>

#include "nbdkit_server.hpp"
#include "test_images.hpp"

namespace nbd_test {
namespace {

using tool_test::scratch_dir;

struct start_error {
  const char* name;
  // The plugin's parameters; "@" stands for the scratch directory.
  std::vector<std::string> arguments;
  const char* message;  // part of nbdkit's error line
};

// gtest names a failing case by this, rather than by the struct's bytes.
void PrintTo(const start_error& given, std::ostream* out) { *out << given.name; }

const start_error start_errors[] = {
    {"missing_file", {"@/missing.vhd"}, "@/missing.vhd: No such file or directory"},
    {"not_a_vhd", {"@/text.txt"}, "no VHD image found: '@/text.txt' is left out: "},
    {"a_directory", {"@/"}, "is a directory, not an image file"},
    {"one_missing_of_two", {"@/fixed.vhd", "file=@/missing.vhd"}, "@/missing.vhd: No such file"},
    {"module_not_a_library", {"@/fixed.vhd", "module=@/text.txt"}, "cannot be loaded"},
    {"module_missing", {"@/fixed.vhd", "module=@/missing.so"}, "@/missing.so: No such file"},
    {"disk_beyond_the_images",
     {"@/fixed.vhd", "disk=2"},
     "there is no disk 2 (disk=); the images hold 1"},
    {"disk_zero", {"@/fixed.vhd", "disk=0"}, "disk=0: disks are counted from 1"},
    {"disk_not_a_number", {"@/fixed.vhd", "disk=two"}, "nbdkit: error: disk: "},
    {"no_image", {}, "no image given; name one with file=IMAGE, or just IMAGE"},
    {"unknown_parameter", {"@/fixed.vhd", "size=1M"}, "unknown parameter 'size'"},
    // nbdkit counts a disk's bytes in 63 bits.
    {"a_disk_of_2_to_the_63_bytes",
     {"@/fixed.vhd", "@/huge63.vhd"},
     "'@/huge63.vhd' is left out: its disk of 9223372036854775808 bytes is more than nbdkit "
     "serves, 9223372036854775807 bytes at most"},
    {"a_disk_of_2_to_the_64_bytes_less_one",
     {"@/huge64.vhd"},
     "'@/huge64.vhd' is left out: its disk of 18446744073709551615 bytes is more than nbdkit "
     "serves"},
};

class nbdkit_start : public testing::TestWithParam<start_error> {};

INSTANTIATE_TEST_SUITE_P(errors, nbdkit_start, testing::ValuesIn(start_errors),
                         [](const auto& info) { return std::string(info.param.name); });

std::string in_dir(std::string text, const scratch_dir& dir) {
  const std::string root = dir.path("");
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
    text.replace(at, 1, root.substr(0, root.size() - 1));
    at += root.size() - 1;
  }
  return text;
}

TEST_P(nbdkit_start, fails_with_the_plugins_message_and_serves_nothing) {
  const scratch_dir dir;
  write_image(dir, "fixed.vhd", fixed_image());
  write_image(dir, "huge63.vhd", claiming(std::uint64_t{1} << 63));
  write_image(dir, "huge64.vhd", claiming(UINT64_MAX));
  dir.write("text.txt", tool_test::as_bytes("not a disk image\n"));
  std::vector<std::string> arguments;
  for (const std::string& argument : GetParam().arguments)
    arguments.push_back(in_dir(argument, dir));

  const tool_test::tool_result run = run_with_nbdkit({}, arguments, "touch " + dir.path("served"));
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("nbdkit: error: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(in_dir(GetParam().message, dir)), std::string::npos) << run.err;
  EXPECT_TRUE(tool_test::read_file(dir.path("served")).empty() &&
              ::access(dir.path("served").c_str(), F_OK) != 0)
      << "nbdkit ran its --run command";
}

// The largest disk that nbdkit counts is served.
TEST(nbdkit_size, a_disk_of_2_to_the_63_bytes_less_one_is_served) {
  const scratch_dir dir;
  const std::string image = write_image(dir, "largest.vhd", claiming(INT64_MAX));
  const tool_test::tool_result run = run_with_nbdkit({}, {image}, "nbdinfo --size \"$uri\"");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "9223372036854775807\n");
}

// Without module=, the plugin of the build loads the module of the build; module= names
// any module file, here a copy. nbdkit -v shows the plugin's debug line naming it.
TEST(nbdkit_module, the_default_module_is_the_builds_and_module_names_another) {
  const scratch_dir dir;
  const std::string image = write_image(dir, "fixed.vhd", fixed_image());
  const std::string copy = dir.write("copy.so", tool_test::read_file(ZEL_VHD_MODULE_FILE));
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{image}, ZEL_VHD_MODULE_FILE}, {{image, "module=" + copy}, copy}};
  for (const auto& [arguments, module] : cases) {
    const tool_test::tool_result run =
        run_with_nbdkit({"-v"}, arguments, "nbdinfo --size \"$uri\"");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, std::to_string(fixed_image().disk_size()) + "\n");
    EXPECT_NE(run.err.find("serving 1 disk through module '" + module + "'"), std::string::npos)
        << run.err;
  }
}

}  // namespace
}  // namespace nbd_test
