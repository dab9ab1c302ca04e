// zel-vhd convert: the virtual disk written out byte for byte, sparse where it can be,
// and nothing left behind when it fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "scratch_dir.hpp"
#include "tool_runner.hpp"
#include "vhd_builder.hpp"

namespace tool_test {
namespace {

using test::bytes;
using test::kib;
using test::mib;
using test::vhd_builder;

// Runs the tool's convert command on images made in a scratch directory, and checks its exit code,
// its messages and the files it leaves. One vhd_builder gives both the image file, through
// image(), and the disk expected from it, through disk(), so the checks need no stored samples.
// The parameterised cases cover exact copying; the tests after them cover holes, refusals, read
// failures, the progress bar and interruption. Directory listings are compared whole, so a stray
// temporary file fails a test.
struct image_case {
  const char* name;
  vhd_builder image;
};

// Names the case in test listings.
void PrintTo(const image_case& c, std::ostream* out) { *out << c.name; }

// Runs once for each entry of exact_cases. The offsets are chosen to straddle boundaries: 300
// bytes written at 2 MiB - 100 put 100 bytes in block 0 and 200 in block 1, and a disk of 5 MiB +
// 512 in 2 MiB blocks ends with a block of 1 MiB + 512.
class convert_exact_test : public ::testing::TestWithParam<image_case> {};

// Images whose disks hold data where a reader could go wrong: at block edges, in the
// last, partial block, in a size that is no whole number of sectors or requests.
const image_case exact_cases[] = {
    {"fixed_with_data_at_both_ends",
     vhd_builder::fixed(3 * mib + 1536)
         .write(0, test::counting_bytes(700))
         .write(3 * mib + 1536 - 300, test::counting_bytes(300, 9))},
    {"fixed_of_an_odd_size",
     vhd_builder::fixed(5 * mib + 77).write(4 * mib - 5, test::counting_bytes(100))},
    {"dynamic_with_data_across_a_block_edge",
     vhd_builder::dynamic(8 * mib).write(2 * mib - 100, test::counting_bytes(300)).fill_block(3)},
    {"dynamic_with_blocks_stored_out_of_order",
     vhd_builder::dynamic(10 * mib).fill_block(4).fill_block(0).fill_block(2)},
    {"dynamic_whose_last_block_is_partial",
     vhd_builder::dynamic(5 * mib + 512, 2 * mib).write(5 * mib, test::counting_bytes(512, 3))},
    {"dynamic_of_small_blocks_larger_than_one_request",
     vhd_builder::dynamic(9 * mib, 512 * kib).fill_block(7).fill_block(8).fill_block(17)},
    {"dynamic_with_no_block_allocated", vhd_builder::dynamic(4 * mib)},
};

TEST_P(convert_exact_test, writes_the_virtual_disk_byte_for_byte) {
  const scratch_dir files;
  const vhd_builder& image = GetParam().image;
  const std::string input = files.write("in.vhd", image.image());
  // The empty string stands for the default, sparse run. It also goes into the output name, giving
  // out.raw and out--no-sparse.raw, so the second run does not meet an existing file and get
  // refused.
  for (const char* sparse : {"", "--no-sparse"}) {
    const std::string output = files.path(std::string("out") + sparse + ".raw");
    std::vector<std::string> arguments{"convert", input, output};
    // An empty argument would reach the tool as one more file name, so it is left out. The option
    // comes after the file names here and before them in the next test, which covers both
    // positions.
    if (*sparse != '\0') arguments.push_back(sparse);
    const tool_result result = run_tool(arguments);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "") << "no progress bar when standard error is no terminal";
    EXPECT_TRUE(read_file(output) == image.disk()) << "output " << sparse;
  }
  // As the output, "-" means standard output, where the tool cannot rely on seeking over zeros;
  // the whole disk must still arrive.
  const tool_result piped = run_tool({"convert", input, "-"});
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_TRUE(as_bytes(piped.out) == image.disk()) << "standard output";
}

// GoogleTest accepts only letters, digits and underscores in these names and requires them to be
// unique, so each case's name must keep to that.
INSTANTIATE_TEST_SUITE_P(images, convert_exact_test, ::testing::ValuesIn(exact_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A 64 MiB disk with one 2 MiB block of data: the sparse output allocates about that
// block, the dense one all of the disk.
TEST(convert, zero_runs_become_holes_unless_no_sparse) {
  const scratch_dir files;
  // With 2 MiB blocks, block 5 covers the disk from 10 MiB to 12 MiB, so there are zeros to skip
  // both before and after it.
  const vhd_builder image = vhd_builder::dynamic(64 * mib).fill_block(5);
  const std::string input = files.write("in.vhd", image.image());

  ASSERT_EQ(run_tool({"convert", input, files.path("sparse.raw")}).exit_code, 0);
  EXPECT_EQ(read_file(files.path("sparse.raw")), image.disk());
  // The data takes 2 MiB; the other 2 MiB leave room for the file system's own rounding and
  // bookkeeping.
  EXPECT_LE(allocated_bytes(files.path("sparse.raw")), 4 * mib);

  ASSERT_EQ(run_tool({"convert", "--no-sparse", input, files.path("dense.raw")}).exit_code, 0);
  EXPECT_GE(allocated_bytes(files.path("dense.raw")), 64 * mib);
}

// Runs the same conversion twice against a file of 10 bytes: without --force its content must
// survive, with --force it must become the whole disk, not a mix of both.
TEST(convert, refuses_an_existing_output_unless_forced) {
  const scratch_dir files;
  const vhd_builder image = vhd_builder::fixed(mib).write(0, test::counting_bytes(512));
  const std::string input = files.write("in.vhd", image.image());
  const std::string output = files.write("out.raw", test::counting_bytes(10));

  const tool_result refused = run_tool({"convert", input, output});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err, "zel-vhd: '" + output + "' exists; add --force to replace it\n");
  EXPECT_EQ(read_file(output), test::counting_bytes(10));

  const tool_result forced = run_tool({"convert", "--force", input, output});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(read_file(output), image.disk());
  EXPECT_EQ(files.names(), (std::vector<std::string>{"in.vhd", "out.raw"}));
}

// --force lifts the refusal of an existing file, so passing it here shows that the input image is
// protected by a check of its own.
TEST(convert, never_writes_over_an_input_image) {
  const scratch_dir files;
  const bytes original = vhd_builder::fixed(mib).image();
  const std::string input = files.write("in.vhd", original);

  const tool_result result = run_tool({"convert", "--force", input, input});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err, "zel-vhd: '" + input + "' is the input image '" + input +
                            "'; refusing to write over it\n");
  EXPECT_EQ(read_file(input), original);
}

// The two disks differ in size and in their first 64 bytes, so output from the wrong one cannot
// match.
TEST(convert, disk_chooses_among_several_images) {
  const scratch_dir files;
  const vhd_builder first = vhd_builder::fixed(mib).write(0, test::counting_bytes(64, 1));
  const vhd_builder second = vhd_builder::dynamic(4 * mib).write(0, test::counting_bytes(64, 2));
  const std::string a = files.write("a.vhd", first.image());
  const std::string b = files.write("b.vhd", second.image());

  const tool_result chosen = run_tool({"convert", "--disk", "2", a, b, "-"});
  EXPECT_EQ(chosen.exit_code, 0) << chosen.err;
  EXPECT_TRUE(as_bytes(chosen.out) == second.disk());

  const tool_result unchosen = run_tool({"convert", a, b, "-"});
  EXPECT_EQ(unchosen.exit_code, 2);
  EXPECT_EQ(unchosen.err,
            "zel-vhd: the images hold 2 disks; choose one with --disk 1 to --disk 2\n");
  // The refusal has to come before the copy: a reader of the pipe would take early bytes for disk
  // data.
  EXPECT_EQ(unchosen.out, "");

  const tool_result absent = run_tool({"convert", "--disk", "3", a, b, "-"});
  EXPECT_EQ(absent.exit_code, 2);
  EXPECT_EQ(absent.err, "zel-vhd: there is no disk 3; the images hold 2 disks\n");
}

// Block 1's table entry points past the end of the image: the disk reads up to block
// 1 and then fails. The message names the disk and the offset, and nothing is left.
class convert_read_failure : public ::testing::Test {
 protected:
  // Declared first because the members below use it in their initialisers, which run in order of
  // declaration. GoogleTest makes a new fixture for each test, so each has its own directory.
  scratch_dir files;
  const std::string input = files.write(
      "broken.vhd", vhd_builder::dynamic(8 * mib).fill_block(0).table_entry(1, 0x00FFFFFF).image());
  // The numbers follow from the image: block 1 starts at 1 x 2097152, the disk is 8 MiB = 8388608
  // bytes, and the entry counts 512-byte sectors, so 0x00ffffff x 512 = 8589934080. The tests add
  // the ending that tells what became of the output.
  const std::string failure =
      "zel-vhd: reading disk 1 ('" + input +
      "') failed at byte offset 2097152 of 8388608: block 1's table entry 0x00ffffff puts it at "
      "byte 8589934080, past the file's end at 2100224";
};

TEST_F(convert_read_failure, names_the_disk_and_offset_and_removes_the_partial_output) {
  const tool_result result = run_tool({"convert", input, files.path("out.raw")});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.err, failure + "; the partial output was removed\n");
  EXPECT_EQ(files.names(), std::vector<std::string>{"broken.vhd"});
}

// The old file may be replaced only once the new one is complete; a tool that truncated out.raw at
// the start would fail here.
TEST_F(convert_read_failure, leaves_a_file_it_was_forced_to_replace_as_it_was) {
  const std::string output = files.write("out.raw", test::counting_bytes(100));
  const tool_result result = run_tool({"convert", "--force", input, output});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.err,
            failure + "; the partial output was removed and '" + output + "' left as it was\n");
  EXPECT_EQ(read_file(output), test::counting_bytes(100));
  EXPECT_EQ(files.names(), (std::vector<std::string>{"broken.vhd", "out.raw"}));
}

TEST(convert, shows_a_progress_bar_on_a_terminal_unless_quiet) {
  const scratch_dir files;
  const std::string input = files.write("in.vhd", vhd_builder::dynamic(4 * mib).image());
  run_options terminal;
  terminal.stderr_terminal = true;

  const tool_result shown = run_tool({"convert", input, files.path("a.raw")}, terminal);
  EXPECT_EQ(shown.exit_code, 0);
  // Searches for the final state alone, since the bar's earlier states are in the captured text
  // too.
  EXPECT_NE(shown.err.find("] 100%  4.0 MiB of 4.0 MiB"), std::string::npos) << shown.err;

  // Keeps the terminal, so that only --quiet can account for the missing bar.
  const tool_result quiet = run_tool({"convert", "--quiet", input, files.path("b.raw")}, terminal);
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.err, "");
}

// A disk of 1 TiB whose every block is read takes minutes: interrupted on the way,
// the conversion stops, says so, and removes its partial output.
TEST(convert, an_interrupt_stops_the_conversion_and_removes_the_partial_output) {
  const scratch_dir files;
  const std::string input = files.write(
      "large.vhd", vhd_builder::dynamic(std::uint64_t{1} << 40).every_block_at(0).image());
  run_options options;
  // Called with the tool's process id while it runs. Without the wait, the signal could arrive
  // before the handler is set, and SIGINT's default action would end the tool with no message and
  // no chance to clean up.
  options.while_running = [&files](pid_t tool) {
    // The output file is made, with the handlers in place, before the copy starts.
    EXPECT_TRUE(wait_for_unnamed_file(tool, files.directory()));
    ::kill(tool, SIGINT);
  };
  const tool_result result = run_tool({"convert", input, files.path("out.raw")}, options);
  // By shell convention, 128 plus the signal's number: SIGINT is 2, which gives 130.
  EXPECT_EQ(result.exit_code, 130);
  EXPECT_EQ(result.err, "zel-vhd: interrupted; the partial output was removed\n");
  EXPECT_EQ(files.names(), std::vector<std::string>{"large.vhd"});
}

}  // namespace
}  // namespace tool_test
