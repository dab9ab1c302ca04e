// What zel-vhd takes on its command line: sizes and counts that are read as written or
// refused with a reason, the files that convert and mount need, a disk never written
// to a terminal, and help that fits 80 columns and says only what each command does.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "scratch_dir.hpp"
#include "tool_runner.hpp"
#include "vhd_builder.hpp"

namespace tool_test {
namespace {

using test::bytes;
using test::kib;
using test::mib;
using test::vhd_builder;

// `{image}` in arguments and message stands for a 2 MiB fixed image's path, `{dir}` for
// the scratch directory.
struct bad_line {
  // The name becomes the last part of the generated test's name, so it must be unique in the table
  // and hold only letters, digits and underscores, which is what GoogleTest accepts there.
  const char* name;
  // The first argument must be one of the commands in usage_words: the test looks it up there to
  // build the expected usage line, and an unknown one makes at() throw. The program's own name is
  // not part of the list.
  std::vector<std::string> arguments;
  // What the tool writes to standard error before the usage line of the command.
  std::string message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// bad_line. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const bad_line& c, std::ostream* out) { *out << c.name; }

// Ends the message for values that do not start with a digit: a minus sign, a leading space or
// nothing at all. Values that start with a number but go on wrongly end with `units` instead.
const char* const size_hint = "give a number of bytes, such as 4096, 64KiB or 2GiB";
// Starts with a space because it follows the quoted rest of the value, the part after the leading
// digits. For '0x10' the number is 0 and the rest is 'x10'; for '1.5KiB' the number is 1 and the
// rest is '.5KiB'.
const char* const units =
    " is no unit (the units are B, KiB, MiB, GiB, TiB, PiB and EiB, each 1024 times the one "
    "before)";

// Messages built with + start from a std::string because two character pointers cannot be added.
// The two size cases past 64 bits both stand for 2^64, one more than the largest value:
// 18446744073709551616 directly, and 16EiB as 16 * 2^60. An option given by its short name -j is
// still reported as --jobs.
const bad_line bad_lines[] = {
    {"negative_length",
     {"cat", "--length", "-5", "{image}"},
     std::string("zel-vhd cat: --length: '-5' is negative; ") + size_hint},
    {"negative_offset",
     {"cat", "--offset", "-1", "{image}"},
     std::string("zel-vhd cat: --offset: '-1' is negative; ") + size_hint},
    {"negative_max_size",
     {"convert", "--max-size", "-1", "{image}", "{dir}/out.raw"},
     std::string("zel-vhd convert: --max-size: '-1' is negative; ") + size_hint},
    {"empty_length",
     {"cat", "--length", "", "{image}"},
     std::string("zel-vhd cat: --length: an empty value is not a size; ") + size_hint},
    {"length_with_a_space",
     {"cat", "--length", " 5", "{image}"},
     std::string("zel-vhd cat: --length: ' 5' is not a size; ") + size_hint},
    {"unknown_unit",
     {"cat", "--length", "12xyz", "{image}"},
     std::string("zel-vhd cat: --length: '12xyz' is not a size: 'xyz'") + units},
    {"hexadecimal",
     {"cat", "--offset", "0x10", "{image}"},
     std::string("zel-vhd cat: --offset: '0x10' is not a size: 'x10'") + units},
    {"fraction",
     {"cat", "--length", "1.5KiB", "{image}"},
     std::string("zel-vhd cat: --length: '1.5KiB' is not a size: '.5KiB'") + units},
    {"offset_past_64_bits",
     {"cat", "--offset", "18446744073709551616", "{image}"},
     "zel-vhd cat: --offset: '18446744073709551616' is more bytes than 64 bits can count"},
    {"unit_past_64_bits",
     {"cat", "--length", "16EiB", "{image}"},
     "zel-vhd cat: --length: '16EiB' is more bytes than 64 bits can count"},
    {"negative_disk",
     {"cat", "--disk", "-1", "{image}"},
     "zel-vhd cat: --disk: '-1' is negative; disks count from 1"},
    {"disk_not_whole",
     {"convert", "--disk", "1.5", "{image}", "{dir}/out.raw"},
     "zel-vhd convert: --disk: '1.5' is not a whole number; disks count from 1"},
    {"disk_past_64_bits",
     {"cat", "--disk", "99999999999999999999", "{image}"},
     "zel-vhd cat: --disk: '99999999999999999999' is out of range; disks count from 1"},
    {"negative_partition",
     {"cat", "--partition", "-1", "{image}"},
     "zel-vhd cat: --partition: '-1' is negative; partitions count from 1 to 1048576"},
    {"partition_zero",
     {"convert", "--partition", "0", "{image}", "{dir}/out.raw"},
     "zel-vhd convert: --partition: '0' is out of range; partitions count from 1 to 1048576"},
    {"partition_too_high",
     {"cat", "--partition", "1048577", "{image}"},
     "zel-vhd cat: --partition: '1048577' is out of range; partitions count from 1 to 1048576"},
    {"negative_jobs",
     {"convert", "--jobs", "-1", "{image}", "{dir}/out.raw"},
     "zel-vhd convert: --jobs: '-1' is negative; jobs count from 1 to 8"},
    {"jobs_zero",
     {"convert", "-j", "0", "{image}", "{dir}/out.raw"},
     "zel-vhd convert: --jobs: '0' is out of range; jobs count from 1 to 8"},
    {"jobs_too_many",
     {"convert", "--jobs", "9", "{image}", "{dir}/out.raw"},
     "zel-vhd convert: --jobs: '9' is out of range; jobs count from 1 to 8"},
    {"jobs_with_a_unit",
     {"convert", "--jobs", "2k", "{image}", "{dir}/out.raw"},
     "zel-vhd convert: --jobs: '2k' is not a whole number; jobs count from 1 to 8"},
    {"convert_without_files",
     {"convert"},
     "zel-vhd convert: name the VHD images, then OUTPUT, the raw image to write, or - for "
     "standard output"},
    {"convert_without_output",
     {"convert", "--force", "{image}"},
     "zel-vhd convert: only one file named ('{image}'): OUTPUT is missing; name it after the "
     "images: the raw image to write, or - for standard output"},
    {"mount_without_files",
     {"mount", "--foreground"},
     "zel-vhd mount: name the VHD images, then MOUNTPOINT, an existing directory"},
    {"mount_without_mount_point",
     {"mount", "{image}"},
     "zel-vhd mount: only one file named ('{image}'): MOUNTPOINT is missing; name it after the "
     "images: an existing directory"},
    {"info_output_of_an_unknown_format",
     {"info", "--output=xml", "{image}"},
     "zel-vhd info: --output: 'xml' is no output format; give --output=json or --output=human"},
    {"info_output_human_with_json",
     {"info", "--json", "--output", "human", "{image}"},
     "zel-vhd info: --output: 'human' contradicts --json; give one of them"},
    {"convert_to_another_format",
     {"convert", "-O", "vpc", "{image}", "{dir}/out.raw"},
     "zel-vhd convert: -O: 'vpc' is not written: convert writes raw images only; give -O raw "
     "or leave -O out"},
    {"convert_format_after_an_equals_sign",
     {"convert", "-O=raw", "{image}", "{dir}/out.raw"},
     "zel-vhd convert: -O: '=raw' is not written: convert writes raw images only; give -O raw "
     "or leave -O out"},
    {"convert_output_named_vhd",
     {"convert", "-O", "raw", "{image}", "{dir}/out.vhd"},
     "zel-vhd convert: '{dir}/out.vhd' is named like a VHD image, but convert writes a raw "
     "image: name OUTPUT .raw or .img, or give --force to write it under that name"},
    {"convert_output_named_vhdx_in_capitals",
     {"convert", "{image}", "{dir}/OUT.VHDX"},
     "zel-vhd convert: '{dir}/OUT.VHDX' is named like a VHDX image, but convert writes a raw "
     "image: name OUTPUT .raw or .img, or give --force to write it under that name"},
    {"convert_output_named_qcow2",
     {"convert", "{image}", "{dir}/out.Qcow2"},
     "zel-vhd convert: '{dir}/out.Qcow2' is named like a qcow2 image, but convert writes a raw "
     "image: name OUTPUT .raw or .img, or give --force to write it under that name"},
    {"convert_output_named_vmdk",
     {"convert", "{image}", "{dir}/out.vmdk"},
     "zel-vhd convert: '{dir}/out.vmdk' is named like a VMDK image, but convert writes a raw "
     "image: name OUTPUT .raw or .img, or give --force to write it under that name"},
    {"convert_output_named_vdi",
     {"convert", "{image}", "{dir}/out.vdi"},
     "zel-vhd convert: '{dir}/out.vdi' is named like a VDI image, but convert writes a raw "
     "image: name OUTPUT .raw or .img, or give --force to write it under that name"},
    {"mount_has_no_short_foreground",
     {"mount", "-f", "{image}", "{dir}"},
     "zel-vhd mount: The following argument was not expected: -f"},
};

// The usage line that each command's errors end with.
const std::map<std::string, std::string> usage_words = {{"info", "IMAGE..."},
                                                        {"cat", "IMAGE..."},
                                                        {"convert", "IMAGE... OUTPUT"},
                                                        {"mount", "IMAGE... MOUNTPOINT"}};

std::string with_paths(std::string text, const std::string& dir, const std::string& image) {
  // The pairs are written out in full because a range-based for cannot deduce a type from nested
  // braces alone.
  for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{image}", image},
                                    std::pair<std::string, std::string>{"{dir}", dir}}) {
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, mark.size(), value);
      // Searching goes on behind the inserted value. Starting again at its beginning would never
      // end if a path itself contained the mark.
      at += value.size();
    }
  }
  return text;
}

class bad_line_test : public ::testing::TestWithParam<bad_line> {};

// Each case runs the real command line and checks four things: the exit code, an empty standard
// output, the whole text of standard error, and that no file was made.
TEST_P(bad_line_test, is_a_usage_error_that_says_what_is_wrong) {
  const bad_line& c = GetParam();
  const scratch_dir files;
  // The image is a proper one and is written for every case, so that a refusal can come only from
  // the arguments and not from a missing or broken input.
  const std::string image = files.write("image.vhd", vhd_builder::fixed(2 * mib).image());
  std::vector<std::string> arguments;
  for (const std::string& argument : c.arguments) {
    arguments.push_back(with_paths(argument, files.directory(), image));
  }
  const tool_result result = run_tool(arguments);
  const std::string& command = c.arguments.front();
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  // The whole text is compared, not a part of it, so an extra line or a second message fails the
  // test too. The paths are filled into the message in the same way as into the arguments.
  EXPECT_EQ(result.err, with_paths(c.message, files.directory(), image) + "\nUsage: zel-vhd " +
                            command + " [OPTIONS] " + usage_words.at(command) + "\nRun 'zel-vhd " +
                            command + " --help' for more.\n");
  // The convert cases name outputs in this same directory, so this shows that a refused command
  // line creates neither the output nor a temporary file that stays behind.
  EXPECT_EQ(files.names(), std::vector<std::string>{"image.vhd"});
}

// A single case can be run by its full name, such as
// lines/bad_line_test.is_a_usage_error_that_says_what_is_wrong/hexadecimal.
INSTANTIATE_TEST_SUITE_P(lines, bad_line_test, ::testing::ValuesIn(bad_lines),
                         [](const auto& info) { return std::string(info.param.name); });

// Sizes mean what they say: decimal bytes, or binary units in any case, and the largest
// 64-bit value is read as itself, not cut or wrapped.
TEST(sizes, are_read_as_written) {
  const scratch_dir files;
  // Data is written over the whole disk because in a disk of zeros a slice taken from the wrong
  // offset would compare equal.
  const vhd_builder builder = vhd_builder::fixed(2 * mib).write(0, test::counting_bytes(2 * mib));
  const std::string image = files.write("image.vhd", builder.image());
  const bytes disk = builder.disk();
  // Each row gives the two arguments as text and the same range in plain bytes. "3kb" with "2KI"
  // must give the 2048 bytes from 3072 to 5119. "2097151" with "1b" is the last byte of the disk,
  // and "2MiB" with "0" starts exactly at its end, which is allowed and gives no output.
  const struct {
    const char* offset;
    const char* length;
    std::uint64_t start, size;
  } cases[] = {
      {"0", "512", 0, 512},      {"1KiB", "1k", kib, kib}, {"3kb", "2KI", 3 * kib, 2 * kib},
      {"1MiB", "1m", mib, mib},  {"0B", "2M", 0, 2 * mib}, {"2097151", "1b", 2 * mib - 1, 1},
      {"2MiB", "0", 2 * mib, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.offset) + " " + c.length);
    const tool_result result = run_tool({"cat", "--offset", c.offset, "--length", c.length, image});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // In the row that starts at the disk's end both iterators are end(), so the expected output is
    // empty. The casts are there because iterator offsets are signed.
    const bytes expected(disk.begin() + static_cast<std::ptrdiff_t>(c.start),
                         disk.begin() + static_cast<std::ptrdiff_t>(c.start + c.size));
    EXPECT_EQ(bytes(result.out.begin(), result.out.end()), expected);
  }
  // This is 2^64 - 1, which still fits in 64 bits: reading the number succeeds, and the refusal
  // comes from comparing it with the disk's size.
  const tool_result largest = run_tool({"cat", "--offset", "18446744073709551615", image});
  EXPECT_EQ(largest.exit_code, 2);
  // The message starts with "zel-vhd:" and has no usage line, unlike those in bad_lines, and it
  // repeats the number in full, which a cut or wrapped value could not do.
  EXPECT_EQ(largest.err, "zel-vhd: --offset 18446744073709551615 is past the end of disk 1 ('" +
                             image + "') (2097152 bytes)\n");
}

// A disk's bytes on a terminal are refused, as gzip refuses; the same commands write to a
// file or a pipe, and only standard output being a terminal matters.
TEST(terminal, no_disk_is_written_to_one) {
  const scratch_dir files;
  const std::string image = files.write("image.vhd", vhd_builder::fixed(mib).image());
  run_options terminal;
  terminal.stdout_terminal = true;
  const std::string refusal =
      "zel-vhd: standard output is a terminal; refusing to write a disk's bytes there: "
      "redirect it to a file or a pipe (> disk.raw, | command)\n";
  // A short --length does not get round the refusal, and neither does --force, which concerns
  // replacing files.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"cat", image},
        {"cat", "--length", "512", image},
        {"convert", image, "-"},
        {"convert", "--force", "--jobs", "4", image, "-"}}) {
    SCOPED_TRACE(arguments.front() + " " + arguments[1]);
    const tool_result refused = run_tool(arguments, terminal);
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, refusal);
    // The same arguments without the terminal are the control: they must succeed, so the refusal
    // above can be due to nothing but the terminal.
    const tool_result piped = run_tool(arguments);
    EXPECT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_FALSE(piped.out.empty());
  }
  const tool_result to_file = run_tool({"convert", image, files.path("out.raw")}, terminal);
  EXPECT_EQ(to_file.exit_code, 0) << to_file.err;
  // The image holds only zeros, yet the raw file must have the disk's full size.
  EXPECT_EQ(read_file(files.path("out.raw")).size(), mib);
  const tool_result info = run_tool({"info", image}, terminal);
  EXPECT_EQ(info.exit_code, 0) << info.err;
  // A terminal turns each "\n" written to it into "\r\n", so finding the carriage return also
  // shows that info really ran with a terminal as its standard output.
  EXPECT_NE(info.out.find("  disk 1: " + image + "\r\n"), std::string::npos) << info.out;
}

// A final newline adds no empty line at the end, and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The exit codes that a command's help lists, by their numbers.
std::vector<std::string> listed_codes(const std::string& help) {
  std::vector<std::string> codes;
  bool in_list = false;
  for (const std::string& line : lines_of(help)) {
    // Nothing switches this off again, so the list has to be the last part of the help: a later
    // line indented by two spaces would be taken for a code.
    if (line == "Exit codes:") in_list = true;
    // Codes start in the third column. Explanations that continue on a more deeply indented line
    // have a space there and are skipped, as are the heading and empty lines.
    if (!in_list || line.size() < 3 || line[0] != ' ' || line[2] == ' ') continue;
    // In a line that starts "  130 " the next space is at index 5, so 5 - 2 = 3 characters are
    // taken from index 2: "130".
    codes.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  return codes;
}

TEST(help, fits_80_columns_and_lists_only_each_commands_exit_codes) {
  const struct {
    std::vector<std::string> arguments;
    std::vector<std::string> codes;
    bool removes_output;  // says that partial output is removed
  } helps[] = {
      {{"--help"}, {"0", "1", "2", "3", "130"}, false},
      {{"info", "--help"}, {"0", "1", "2", "3"}, false},
      {{"convert", "--help"}, {"0", "1", "2", "3", "130"}, true},
      {{"cat", "--help"}, {"0", "1", "2", "3", "130"}, false},
      {{"mount", "--help"}, {"0", "1", "2", "3"}, false},
  };
  for (const auto& help : helps) {
    const std::string name = help.arguments.front();
    SCOPED_TRACE(name);
    const tool_result result = run_tool(help.arguments);
    EXPECT_EQ(result.exit_code, 0);
    // The length is counted in bytes, so a character outside ASCII would count as more than one
    // column.
    for (const std::string& line : lines_of(result.out)) EXPECT_LE(line.size(), 80u) << line;
    EXPECT_EQ(listed_codes(result.out), help.codes) << result.out;
    // Checked both ways: convert must say it and the others must not. The phrase has to stand on
    // one line of the help, since a line break inside it would hide it from this search.
    EXPECT_EQ(result.out.find("partial output is removed") != std::string::npos,
              help.removes_output)
        << result.out;
  }
}

// Each short option stands for one long option, in every command that has it.
TEST(help, no_short_option_has_two_meanings) {
  // Shared by all the commands on purpose: a map for each would miss an option letter that means
  // one thing in convert and another in cat.
  std::map<std::string, std::string> meaning;  // "-f" -> "--force"
  for (const char* command : {"info", "convert", "cat", "mount"}) {
    for (const std::string& line : lines_of(run_tool({command, "--help"}).out)) {
      // "  -f,--force ..."
      if (line.size() < 6 || line.compare(0, 3, "  -") != 0 || line[3] == '-' || line[4] != ',') {
        continue;
      }
      // In "  -f,--force ..." the short name is the two characters from index 2. The long name
      // runs from index 5 to the space at index 12, so 7 characters: "--force".
      const std::string short_name = line.substr(2, 2);
      const std::string long_name = line.substr(5, line.find(' ', 5) - 5);
      // emplace leaves an existing entry as it is and returns it, so a later command's long name
      // is compared with the first one seen. A new entry compares equal to itself.
      const auto [known, added] = meaning.emplace(short_name, long_name);
      EXPECT_EQ(known->second, long_name) << short_name << " in " << command;
    }
  }
  // These two checks keep the test from passing emptily: if the help's layout changed and no line
  // matched, the loop would compare nothing, but at() would throw here.
  EXPECT_EQ(meaning.at("-f"), "--force");
  EXPECT_EQ(meaning.count("-h"), 1u);
}

}  // namespace
}  // namespace tool_test
