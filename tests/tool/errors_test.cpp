// Every way zel-vhd can be given bad input, each with its exit code and its message.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "scratch_dir.hpp"
#include "tool_runner.hpp"
#include "vhd_builder.hpp"

namespace tool_test {
namespace {

using test::bytes;
using test::mib;
using test::vhd_builder;

// `{dir}` in arguments, environment and message stands for the scratch directory.
struct error_case {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // Fills the scratch directory before the tool starts. A case that needs no files gives nullptr,
  // which makes an empty function that the test skips.
  std::function<void(const scratch_dir&)> prepare;
  std::vector<std::string> arguments;
  // In this table 1 goes with images that were all left out, and 2 with wrong usage, files that
  // cannot be opened or written, refused sizes and modules that cannot be used.
  int exit_code;
  // What the tool writes to standard error, whole.
  std::string message;
  // The message follows the one log line of the module ("Exception in ...").
  bool after_module_log = false;
  // Entries of the form NAME=value. The cases are initialised by position, so one that sets this
  // or the next member must also write out the members before it, as unreadable_file does with
  // false and {}.
  std::vector<std::string> environment = {};
  // Runs the tool as the user nobody, for cases that rest on file permissions, which do not hold
  // root back. The test then looks for image.vhd by name, so prepare must create it.
  bool as_nobody = false;
};

// Names the case in test listings.
void PrintTo(const error_case& c, std::ostream* out) { *out << c.name; }

// Has the signature of prepare, so cases can name it directly. A valid image makes sure that the
// argument, output or module under test is what fails, not the input.
void write_image(const scratch_dir& files) {
  files.write("image.vhd", vhd_builder::fixed(mib).image());
}

// What follows a usage error's message: the usage line of the command, and its help.
std::string usage_of(const std::string& command, const std::string& words) {
  // An empty command stands for the tool itself. For example, "info" and "IMAGE..." give "Usage:
  // zel-vhd info [OPTIONS] IMAGE..." and "Run 'zel-vhd info --help' for more.", after a newline
  // that ends the message before it. Cases that append this therefore carry no newline of their
  // own.
  const std::string name = command.empty() ? "zel-vhd" : "zel-vhd " + command;
  return "\nUsage: " + name + " [OPTIONS] " + words + "\nRun '" + name + " --help' for more.\n";
}

// Must stay above error_cases: both are set up at program start in order of definition, and the
// table copies this text into its messages.
const std::string no_footer =
    "its last 512 bytes hold no VHD footer (no cookie \"conectix\"): it is not a VHD image, or a "
    "fixed one cut short";

// Messages are compared whole, so a change of wording in the tool needs the same change here.
// Those without a usage text end in their own newline. The cases with a trailing true after the
// message are the ones that reach the module and have every image left out.
const error_case error_cases[] = {
    {"no_command",
     nullptr,
     {},
     2,
     "zel-vhd: A subcommand is required" + usage_of("", "SUBCOMMAND")},
    {"unknown_command",
     nullptr,
     {"list"},
     2,
     "zel-vhd: 'list' is not a command; the commands are info, check, map, convert, cat, mount" +
         usage_of("", "SUBCOMMAND")},
    {"unknown_option",
     write_image,
     {"info", "--colour", "{dir}/image.vhd"},
     2,
     "zel-vhd info: The following argument was not expected: --colour" +
         usage_of("info", "IMAGE...")},
    {"no_image",
     nullptr,
     {"info"},
     2,
     "zel-vhd info: IMAGE is required" + usage_of("info", "IMAGE...")},
    {"convert_without_output",
     write_image,
     {"convert", "{dir}/image.vhd"},
     2,
     "zel-vhd convert: only one file named ('{dir}/image.vhd'): OUTPUT is missing; name it after "
     "the images: the raw image to write, or - for standard output" +
         usage_of("convert", "IMAGE... OUTPUT")},
    {"disk_zero",
     write_image,
     {"cat", "--disk", "0", "{dir}/image.vhd"},
     2,
     "zel-vhd cat: --disk: '0' is out of range; disks count from 1" + usage_of("cat", "IMAGE...")},
    {"length_not_a_size",
     write_image,
     {"cat", "--length", "ten", "{dir}/image.vhd"},
     2,
     "zel-vhd cat: --length: 'ten' is not a size; give a number of bytes, such as 4096, 64KiB "
     "or 2GiB" +
         usage_of("cat", "IMAGE...")},

    {"missing_file",
     nullptr,
     {"info", "{dir}/missing.vhd"},
     2,
     "zel-vhd: cannot open '{dir}/missing.vhd': No such file or directory\n"},
    {"unreadable_file",
     [](const scratch_dir& files) {
       // The image is written before its permissions are taken away; in the other order, an
       // ordinary user could not write it.
       write_image(files);
       ::chmod(files.path("image.vhd").c_str(), 0);
     },
     {"info", "{dir}/image.vhd"},
     2,
     "zel-vhd: cannot open '{dir}/image.vhd': Permission denied\n",
     false,
     {},
     true},
    {"directory",
     nullptr,
     {"info", "{dir}"},
     2,
     "zel-vhd: '{dir}' is a directory, not an image file\n"},
    {"fifo",
     [](const scratch_dir& files) { ::mkfifo(files.path("pipe").c_str(), 0600); },
     {"convert", "{dir}/pipe", "-"},
     2,
     "zel-vhd: '{dir}/pipe' is not a regular file (a device, FIFO or socket); only files can be "
     "read\n"},
    {"device",
     nullptr,
     {"cat", "/dev/zero"},
     2,
     "zel-vhd: '/dev/zero' is not a regular file (a device, FIFO or socket); only files can be "
     "read\n"},
    {"empty_file",
     [](const scratch_dir& files) { files.write("empty.vhd", {}); },
     {"cat", "{dir}/empty.vhd"},
     1,
     "zel-vhd: no VHD image found: '{dir}/empty.vhd' is left out: the file is empty\n",
     true},
    {"files_that_are_not_vhd",
     [](const scratch_dir& files) {
       // Both files are longer than the 512 bytes of a footer, so they are turned down for the
       // missing cookie and not for their size. The message lists them in the order of the
       // arguments.
       files.write("a.bin", test::counting_bytes(100000));
       files.write("b.bin", bytes(4096, 0));
     },
     {"cat", "{dir}/a.bin", "{dir}/b.bin"},
     1,
     "zel-vhd: no VHD image found: '{dir}/a.bin' is left out: " + no_footer +
         "; '{dir}/b.bin' is left "
         "out: " +
         no_footer + "\n",
     true},
    {"image_cut_before_its_footer",
     [](const scratch_dir& files) {
       // Removes just the footer at the end. The copy at the start of a dynamic image remains, and
       // lets the message say that the file was cut short, not that it is no VHD at all.
       bytes image = vhd_builder::dynamic(4 * mib).fill_block(1).image();
       image.resize(image.size() - 512);
       files.write("cut.vhd", image);
     },
     {"convert", "{dir}/cut.vhd", "{dir}/out.raw"},
     1,
     "zel-vhd: no VHD image found: '{dir}/cut.vhd' is left out: the file looks cut short: it "
     "starts as a dynamic VHD image does, with a copy of the footer, but does not end with the "
     "footer\n",
     true},
    {"disk_claiming_exabytes",
     [](const scratch_dir& files) {
       // Makes a small image claim a disk of 2^60 = 1152921504606846976 bytes. That is over the
       // limit of 2^42 = 4398046511104 in the message, so the tool must refuse on the claimed size
       // alone.
       files.write("huge.vhd",
                   vhd_builder::dynamic(mib).footer_u64(40, std::uint64_t{1} << 60).image());
     },
     {"convert", "{dir}/huge.vhd", "{dir}/out.raw"},
     2,
     "zel-vhd: refusing to copy 1152921504606846976 bytes (1.0 EiB) of disk 1 ('{dir}/huge.vhd'): "
     "more than --max-size 4398046511104 (4.0 TiB); the image may be damaged, or raise "
     "--max-size to copy it anyway\n"},
    {"output_directory_missing",
     write_image,
     {"convert", "{dir}/image.vhd", "{dir}/no/out.raw"},
     2,
     "zel-vhd: cannot create '{dir}/no/out.raw': No such file or directory\n"},
    {"output_is_a_directory",
     write_image,
     {"convert", "--force", "{dir}/image.vhd", "{dir}"},
     2,
     "zel-vhd: '{dir}' is a directory\n"},

    {"module_missing",
     write_image,
     {"info", "--module", "{dir}/none.so", "{dir}/image.vhd"},
     2,
     "zel-vhd: module '{dir}/none.so' cannot be opened: No such file or directory\n"},
    {"module_from_the_environment",
     write_image,
     {"info", "{dir}/image.vhd"},
     2,
     "zel-vhd: module '{dir}/env.so' cannot be opened: No such file or directory\n",
     false,
     {"ZEL_VHD_MODULE={dir}/env.so"}},
    {"module_not_a_library",
     write_image,
     {"info", "--module", "{dir}/image.vhd", "{dir}/image.vhd"},
     2,
     "zel-vhd: module '{dir}/image.vhd' cannot be loaded: {dir}/image.vhd: invalid ELF header\n"},
    {"module_without_open",
     write_image,
     {"info", "--module", NOT_A_ZEL_MODULE, "{dir}/image.vhd"},
     2,
     "zel-vhd: module '" NOT_A_ZEL_MODULE "' is not a zel module: it has no export 'open'\n"},
};

class error_test : public ::testing::TestWithParam<error_case> {};

// Prepares the directory, puts its path in place of {dir}, runs the tool once and compares exit
// code, standard output and standard error. The directory is made anew for each case and lives
// until the comparison is done.
TEST_P(error_test, exits_with_its_code_and_a_clear_message) {
  const error_case& error = GetParam();
  const scratch_dir files;
  const std::string& dir = files.directory();
  if (error.prepare) error.prepare(files);
  if (error.as_nobody) {
    // A user other than root can still have rights that override file permissions. The tool would
    // then open the image and the expected message could not appear, so the case is skipped, not
    // failed.
    if (::geteuid() != 0 && ::access(files.path("image.vhd").c_str(), R_OK) == 0) {
      GTEST_SKIP() << "this user can read a file without read permission";
    }
    run_options nobody;
    nobody.as_nobody = true;
    if (::geteuid() == 0) {
      // Tries a harmless command first. If nobody cannot even start the tool, the case stops here
      // with that reason, and not with a puzzling mismatch of messages further down.
      ASSERT_EQ(run_tool({"--version"}, nobody).exit_code, 0)
          << "the user nobody cannot run the copy of the tool made for it";
    }
  }
  std::vector<std::string> arguments;
  for (const std::string& argument : error.arguments) arguments.push_back(with_dir(argument, dir));
  run_options options;
  for (const std::string& variable : error.environment) {
    options.environment.push_back(with_dir(variable, dir));
  }
  options.as_nobody = error.as_nobody;

  const tool_result result = run_tool(arguments, options);
  EXPECT_EQ(result.exit_code, error.exit_code);
  // Holds for every case, also those that write to standard output: an error must leave nothing
  // there for a following program to read.
  EXPECT_EQ(result.out, "");
  std::string message = result.err;
  if (error.after_module_log) {
    const std::size_t line_end = message.find('\n');
    // Has to stop the test: with no newline, line_end + 1 would wrap round to 0, and the erase
    // below would remove nothing.
    ASSERT_NE(line_end, std::string::npos) << message;
    // rfind with position 0 matches at the start only, so this tests for a prefix.
    EXPECT_EQ(message.rfind("Exception in ", 0), 0u) << "the module's log line: " << message;
    // Drops the log line with its newline, leaving just the tool's own message for the comparison.
    message.erase(0, line_end + 1);
  }
  EXPECT_EQ(message, with_dir(error.message, dir));
}

INSTANTIATE_TEST_SUITE_P(inputs, error_test, ::testing::ValuesIn(error_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// --module wins over ZEL_VHD_MODULE.
TEST(module_choice, the_option_overrides_the_environment) {
  const scratch_dir files;
  write_image(files);
  run_options options;
  // No file none.so is made, so a tool that followed the variable would exit with 2, as in the
  // case module_from_the_environment. Exit code 0 thus shows that the option was used.
  options.environment = {"ZEL_VHD_MODULE=" + files.path("none.so")};
  const tool_result result =
      run_tool({"info", "--module", ZEL_VHD_MODULE_FILE, files.path("image.vhd")}, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST(help, the_tool_and_every_command_show_usage_and_exit_codes) {
  // The first list spells out its type because the loop deduces the element type from it; the bare
  // lists after it are converted to the same type.
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--help"},
                                                    {"info", "--help"},
                                                    {"convert", "--help"},
                                                    {"cat", "--help"}}) {
    const tool_result result = run_tool(arguments);
    EXPECT_EQ(result.exit_code, 0) << arguments.front();
    EXPECT_NE(result.out.find("Usage: zel-vhd"), std::string::npos) << result.out;
    // Matches the heading and the first two entries together, so their order and spacing are
    // checked as well.
    EXPECT_NE(result.out.find("Exit codes:\n  0    done\n  1    the module accepted none"),
              std::string::npos)
        << result.out;
  }
}

TEST(version, prints_the_project_version) {
  const tool_result result = run_tool({"--version"});
  EXPECT_EQ(result.exit_code, 0);
  // ZEL_VHD_VERSION has to be a string literal, since it is joined to its neighbours at compile
  // time.
  EXPECT_EQ(result.out, "zel-vhd " ZEL_VHD_VERSION "\n");
}

}  // namespace
}  // namespace tool_test
