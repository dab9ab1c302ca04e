// The partitioned sample that the build makes: zel-vhd finds its two partitions, and
// each one it writes out is a file system that the system's own tools read, with the
// files the sample was made with.
#include <gtest/gtest.h>

#include "scratch_dir.hpp"
#include "tool_runner.hpp"

namespace tool_test {
namespace {

const std::string sample = ZEL_VHD_PARTITIONED_SAMPLE;

// A program run over one partition written out by `zel-vhd cat --partition`; `{part}`
// in its arguments stands for that file.
struct reader_case {
  const char* name;
  unsigned partition;
  std::string program;
  std::vector<std::string> arguments;
  std::string out;  // all it prints on standard output
};

void PrintTo(const reader_case& c, std::ostream* out) { *out << c.name; }

const reader_case reader_cases[] = {
    {"ext4_root",
     1,
     "debugfs",
     {"-R", "ls -l /", "{part}"},
     "      2   40755 (2)      0      0    1024  1-Jan-2024 00:00 .\n"
     "      2   40755 (2)      0      0    1024  1-Jan-2024 00:00 ..\n"
     "     11   40700 (2)      0      0   12288  1-Jan-2024 00:00 lost+found\n"
     "     12  100644 (1)      0      0      50  1-Jan-2024 00:00 hello.txt\n"
     "     13   40755 (2)      0      0    1024  1-Jan-2024 00:00 notes\n"
     "\n"},
    {"ext4_file_in_a_directory",
     1,
     "debugfs",
     {"-R", "cat /notes/todo.txt", "{part}"},
     "Read me with debugfs or mount.\n"},
    {"fat_every_file",
     2,
     "mdir",
     {"-/", "-b", "-i", "{part}", "::/"},
     "::/HELLO.TXT\n::/DOCS/\n::/DOCS/README.TXT\n"},
    {"fat_file",
     2,
     "mtype",
     {"-i", "{part}", "::/HELLO.TXT"},
     "Hello from the FAT partition of partitioned.vhd.\r\n"},
};

class partitioned_sample_test : public ::testing::TestWithParam<reader_case> {
 protected:
  void SetUp() override {
    if (sample.empty()) {
      GTEST_SKIP() << "the build made no partitioned sample: its tools were missing (see "
                      "CMake's output)";
    }
  }
};

TEST_P(partitioned_sample_test, a_partition_holds_the_files_it_was_made_with) {
  const reader_case& c = GetParam();
  const scratch_dir files;
  run_options to_file;
  to_file.stdout_file = files.path("partition.img");
  const tool_result cat =
      run_tool({"cat", "--partition", std::to_string(c.partition), sample}, to_file);
  ASSERT_EQ(cat.exit_code, 0) << cat.err;

  std::vector<std::string> arguments;
  for (const std::string& argument : c.arguments) {
    arguments.push_back(argument == "{part}" ? to_file.stdout_file : argument);
  }
  const tool_result read = run_program(c.program, arguments);
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, c.out);
}

INSTANTIATE_TEST_SUITE_P(readers, partitioned_sample_test, ::testing::ValuesIn(reader_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(partitioned_sample, info_shows_both_partitions) {
  if (sample.empty()) GTEST_SKIP() << "the build made no partitioned sample";
  const tool_result info = run_tool({"info", sample});
  EXPECT_EQ(info.exit_code, 0) << info.err;
  const std::string table =
      "    partition table: MBR, id 0x5a454c31, 2 partitions\n"
      "      partition 1: 32.0 MiB (33554432 bytes) from byte 1048576, type 83 (Linux)\n"
      "      partition 2: 30.0 MiB (31457280 bytes) from byte 34603008, type 0e (W95 FAT16 "
      "(LBA))\n";
  EXPECT_NE(info.out.find("    size: 67055616 bytes (63.9 MiB)\n    native unit: 512 bytes\n"
                          "    type: dynamic\n"),
            std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find(table), std::string::npos) << info.out;
}

}  // namespace
}  // namespace tool_test
