// What qemu-img's users type out of habit does what they mean: --output=json and
// --output=human for info, -O raw and -p for convert; and --force writes a raw image
// under a name that suggests another format, which convert refuses without it.
#include <gtest/gtest.h>

#include "scratch_dir.hpp"
#include "tool_runner.hpp"
#include "vhd_builder.hpp"

namespace tool_test {
namespace {

using test::mib;
using test::vhd_builder;

// A command line and the one that it must do the same as; `{image}` stands for a
// dynamic image's path.
struct same_as_case {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> same_as;
};

void PrintTo(const same_as_case& c, std::ostream* out) { *out << c.name; }

const same_as_case same_as_cases[] = {
    {"output_json", {"info", "--output=json", "{image}"}, {"info", "--json", "{image}"}},
    {"output_json_as_two_words",
     {"info", "--output", "json", "{image}"},
     {"info", "--json", "{image}"}},
    {"output_json_with_json",
     {"info", "--json", "--output=json", "{image}"},
     {"info", "--json", "{image}"}},
    {"output_human", {"info", "--output=human", "{image}"}, {"info", "{image}"}},
    {"last_output_counts",
     {"info", "--output=json", "--output=human", "{image}"},
     {"info", "{image}"}},
    {"format_raw", {"convert", "-O", "raw", "{image}", "-"}, {"convert", "{image}", "-"}},
    {"format_raw_joined", {"convert", "-Oraw", "{image}", "-"}, {"convert", "{image}", "-"}},
};

std::vector<std::string> with_image(const std::vector<std::string>& arguments,
                                    const std::string& image) {
  std::vector<std::string> out;
  for (const std::string& argument : arguments)
    out.push_back(argument == "{image}" ? image : argument);
  return out;
}

class same_as_test : public ::testing::TestWithParam<same_as_case> {};

TEST_P(same_as_test, prints_and_ends_as_the_usual_spelling) {
  const same_as_case& c = GetParam();
  const scratch_dir files;
  const vhd_builder image = vhd_builder::dynamic(4 * mib).write(mib, test::counting_bytes(600));
  const std::string path = files.write("in.vhd", image.image());
  const tool_result habit = run_tool(with_image(c.arguments, path));
  const tool_result usual = run_tool(with_image(c.same_as, path));
  EXPECT_EQ(usual.exit_code, 0) << usual.err;
  EXPECT_EQ(habit.exit_code, usual.exit_code) << habit.err;
  EXPECT_EQ(habit.err, usual.err);
  EXPECT_TRUE(habit.out == usual.out) << "standard output differs";
}

INSTANTIATE_TEST_SUITE_P(spellings, same_as_test, ::testing::ValuesIn(same_as_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// -p draws the bar where it would not be drawn (standard error to a pipe, as to a log
// file), and -q still silences it, as in qemu-img.
TEST(convert, progress_shows_the_bar_without_a_terminal_unless_quiet) {
  const scratch_dir files;
  const std::string input = files.write("in.vhd", vhd_builder::dynamic(4 * mib).image());
  const struct {
    std::vector<std::string> flags;
    bool shown;
  } cases[] = {
      {{}, false},
      {{"-p"}, true},
      {{"--progress"}, true},
      {{"-p", "-q"}, false},
      {{"-q", "--progress"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments{"convert"};
    arguments.insert(arguments.end(), c.flags.begin(), c.flags.end());
    arguments.insert(arguments.end(), {"--force", input, files.path("out.raw")});
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    const tool_result result = run_tool(arguments);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    if (c.shown) {
      EXPECT_NE(result.err.find("] 100%  4.0 MiB of 4.0 MiB"), std::string::npos) << result.err;
      EXPECT_EQ(result.err.back(), '\n');
    } else {
      EXPECT_EQ(result.err, "");
    }
  }
}

// The name that convert refuses alone is written with --force, holding the raw disk.
TEST(convert, force_writes_a_raw_image_under_an_image_name) {
  const scratch_dir files;
  const vhd_builder image = vhd_builder::dynamic(4 * mib).fill_block(1);
  const std::string input = files.write("in.vhd", image.image());
  const tool_result result = run_tool({"convert", "--force", input, files.path("disk.VHD")});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(read_file(files.path("disk.VHD")) == image.disk());
}

}  // namespace
}  // namespace tool_test
