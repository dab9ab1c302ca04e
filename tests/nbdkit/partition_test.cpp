// nbdkit's partition filter on top of the plugin serves one partition of a partitioned
// disk: the bytes of its range in the partition table that sfdisk wrote.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "nbdkit_server.hpp"
#include "program_path.hpp"
#include "test_images.hpp"

namespace nbd_test {
namespace {

using tool_test::read_file;
using tool_test::scratch_dir;

constexpr std::uint64_t disk_size = 8 * test::mib;

// The partition tables that sfdisk writes: MBR and GPT.
const char* const table_kinds[] = {"dos", "gpt"};

class partitioned_disk : public testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(tables, partitioned_disk, testing::ValuesIn(table_kinds),
                         [](const auto& info) { return std::string(info.param); });

// The start and size, in sectors, of each partition in sfdisk's dump of `disk`.
std::vector<std::pair<std::uint64_t, std::uint64_t>> partitions_of(const std::string& disk) {
  const tool_test::tool_result dump = tool_test::run_program("sfdisk", {"--dump", disk});
  EXPECT_EQ(dump.exit_code, 0) << dump.err;
  // Each partition is a line "DEVICE : start=    2048, size=    6144, type=...".
  std::vector<std::pair<std::uint64_t, std::uint64_t>> found;
  std::istringstream lines(dump.out);
  for (std::string line; std::getline(lines, line);) {
    unsigned long long start = 0, size = 0;
    const std::size_t fields = line.find(": start=");
    if (fields != std::string::npos &&
        std::sscanf(line.c_str() + fields, ": start= %llu, size= %llu", &start, &size) == 2) {
      found.emplace_back(start, size);
    }
  }
  return found;
}

TEST_P(partitioned_disk, each_partition_equals_its_byte_range) {
  const scratch_dir dir;
  // A raw disk that sfdisk partitions, then filled with counting bytes outside the
  // table's own sectors, so that every partition's bytes are its own.
  const std::string raw = dir.write("disk.raw", test::bytes(disk_size));
  const std::string script =
      std::string("label: ") + GetParam() + "\nsize=3MiB, type=L\nsize=2MiB, type=L\n";
  const std::string script_file = dir.write("table.sfdisk", tool_test::as_bytes(script));
  const tool_test::tool_result made = tool_test::run_program(
      "sh",
      {"-c", "\"$0\" --quiet \"$1\" < \"$2\"", test_support::program("sfdisk"), raw, script_file});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const auto partitions = partitions_of(raw);
  ASSERT_EQ(partitions.size(), 2u);

  test::bytes disk = read_file(raw);
  for (const auto& [start, size] : partitions) {
    const test::bytes fill = test::counting_bytes(size * 512, static_cast<std::uint8_t>(start));
    std::copy(fill.begin(), fill.end(), disk.begin() + static_cast<std::ptrdiff_t>(start * 512));
  }
  const std::string image = write_image(
      dir, "partitioned.vhd", for_qemu(test::vhd_builder::dynamic(disk_size).write(0, disk)));

  for (std::size_t number = 1; number <= partitions.size(); ++number) {
    const auto [start, size] = partitions[number - 1];
    const tool_test::tool_result run =
        run_with_nbdkit({"--filter=partition"}, {image, "partition=" + std::to_string(number)},
                        "nbdcopy \"$uri\" " + dir.path("partition.raw"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const test::bytes expected(disk.begin() + static_cast<std::ptrdiff_t>(start * 512),
                               disk.begin() + static_cast<std::ptrdiff_t>((start + size) * 512));
    EXPECT_EQ(read_file(dir.path("partition.raw")), expected) << "partition " << number;
  }
}

}  // namespace
}  // namespace nbd_test
