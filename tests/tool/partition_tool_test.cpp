// zel-vhd info's partitions beside sfdisk's, and convert and cat --partition beside the
// byte ranges of the raw disks that qemu-img made the images from.
#include <gtest/gtest.h>

// Boost 1.74's JSON parser still includes the old boost/bind.hpp, which asks for this.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <fstream>
#include <memory>
#include <sstream>

#include "partitioned_disk.hpp"
#include "program_path.hpp"
#include "scratch_dir.hpp"
#include "tool_runner.hpp"
#include "vhd_builder.hpp"

namespace tool_test {
namespace {

using boost::property_tree::ptree;
using test::bytes;

ptree parsed(const std::string& json) {
  ptree tree;
  std::istringstream in(json);
  boost::property_tree::read_json(in, tree);
  return tree;
}

// Fields read as text: Boost's numeric conversions draw false warnings from g++ 12.
std::uint64_t number_at(const ptree& tree, const char* key) {
  // A missing key makes get throw, and text that doesn't start with a number makes stoull throw.
  // gtest reports either as a failure of the running test.
  return std::stoull(tree.get<std::string>(key));
}
// sfdisk leaves the bootable key out for a partition without the flag, so a missing key has to
// read as false.
bool flag_at(const ptree& tree, const char* key) {
  return tree.get<std::string>(key, "false") == "true";
}

// A range that runs past the end of the file gives an empty result, not a shortened one, so
// comparing it with real partition bytes fails.
bytes byte_range(const std::string& path, std::uint64_t start, std::uint64_t length) {
  const bytes all = read_file(path);
  if (start + length > all.size()) return {};
  return bytes(all.begin() + static_cast<std::ptrdiff_t>(start),
               all.begin() + static_cast<std::ptrdiff_t>(start + length));
}

class partition_tool_test : public ::testing::Test {
 protected:
  // Building the images runs several external programs, so the tests of a suite share one set.
  // partition_refusal_test is a suite of its own and inherits this function, so it builds a second
  // set into the same two pointers; gtest finishes one suite before it starts the next.
  static void SetUpTestSuite() {
    files = new scratch_dir;
    images = new partitioned_images(files->path(""));
  }
  static void TearDownTestSuite() {
    delete images;
    delete files;
  }

  // The image and the raw disk it was made from, both kinds.
  struct pair {
    std::string vhd, raw;
  };
  static std::vector<pair> both() {
    return {{images->mbr_vhd, images->mbr_raw}, {images->gpt_vhd, images->gpt_raw}};
  }

  // sfdisk's partitions of `raw`: number -> its fields, sizes in sectors.
  static std::map<unsigned, ptree> sfdisk_partitions(const std::string& raw, ptree& table) {
    const std::string sfdisk = shell_quoted(test_support::program("sfdisk"));
    // The subtree is copied into `table` before the temporary that parsed() returned is gone. The
    // caller reads the label and the sector size from it.
    table = parsed(shell(sfdisk + " --json " + shell_quoted(raw))).get_child("partitiontable");
    std::map<unsigned, ptree> found;
    for (const auto& [unused, part] : table.get_child("partitions")) {
      const std::string node = part.get<std::string>("node");
      // sfdisk names a partition by the disk's path followed by its number, so cutting off the
      // path of ".../mbr.raw5" leaves "5". A path ending in a digit would get a "p" in between,
      // and stoul would throw on that.
      found[static_cast<unsigned>(std::stoul(node.substr(raw.size())))] = part;
    }
    return found;
  }

  // Static because gtest makes a new fixture object for each test, while these must outlive the
  // single test.
  static scratch_dir* files;
  static partitioned_images* images;
};

scratch_dir* partition_tool_test::files = nullptr;
partitioned_images* partition_tool_test::images = nullptr;

TEST_F(partition_tool_test, info_lists_the_partitions_that_sfdisk_lists) {
  for (const pair& image : both()) {
    SCOPED_TRACE(image.vhd);
    const tool_result result = run_tool({"info", "--json", image.vhd});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // Copied by value: a reference would point into the parsed tree, which is destroyed at the end
    // of this statement.
    const ptree ours =
        parsed(result.out).get_child("disks").begin()->second.get_child("partition_table");
    ptree table;
    const std::map<unsigned, ptree> theirs = sfdisk_partitions(image.raw, table);
    const std::string label = table.get<std::string>("label");
    const auto sector = number_at(table, "sectorsize");
    EXPECT_EQ(ours.get<std::string>("kind"), label == "dos" ? "mbr" : "gpt");
    EXPECT_EQ(ours.get<std::string>("id"), table.get<std::string>("id"));
    // get_child throws when the key is absent, so a sound table must still carry an empty damage
    // list.
    EXPECT_EQ(ours.get_child("damage").size(), 0u);

    // The loop shows that what the tool lists is known to sfdisk; the count afterwards catches
    // partitions that the tool left out.
    std::size_t listed = 0;
    for (const auto& [unused, part] : ours.get_child("partitions")) {
      const auto number = static_cast<unsigned>(number_at(part, "number"));
      SCOPED_TRACE("partition " + std::to_string(number));
      ++listed;
      // An assertion rather than an expectation, since theirs.at() below would throw for an
      // unknown number.
      ASSERT_EQ(theirs.count(number), 1u);
      const ptree& their = theirs.at(number);
      // sfdisk counts in sectors and the tool in bytes: partition 1 of the MBR disk starts at
      // sector 2048, and 2048 * 512 = 1048576.
      EXPECT_EQ(number_at(part, "first_byte"), number_at(their, "start") * sector);
      EXPECT_EQ(number_at(part, "length"), number_at(their, "size") * sector);
      if (label == "dos") {
        // MBR types are compared as hexadecimal values, so "5" and "05" count as the same type.
        EXPECT_EQ(std::stoul(part.get<std::string>("type"), nullptr, 16),
                  std::stoul(their.get<std::string>("type"), nullptr, 16));
        EXPECT_EQ(flag_at(part, "bootable"), flag_at(their, "bootable"));
      } else {
        EXPECT_EQ(part.get<std::string>("type"), their.get<std::string>("type"));
        EXPECT_EQ(part.get<std::string>("guid"), their.get<std::string>("uuid"));
        // The third GPT partition is created without a name. sfdisk's missing key reads as empty
        // here, while the tool has to print the key even then.
        EXPECT_EQ(part.get<std::string>("name"), their.get<std::string>("name", ""));
      }
    }
    EXPECT_EQ(listed, theirs.size());
  }
}

TEST_F(partition_tool_test, info_text_shows_the_table_and_each_partition) {
  const tool_result result = run_tool({"info", images->mbr_vhd, images->gpt_vhd});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // Table ids and partition GUIDs differ from one built image to the next, so these lines stop
  // just before them. The offsets follow from the layout: 17825792 is 17 MiB, 18874368 is 18 MiB
  // and 9437184 is 9 MiB.
  for (const char* line : {
           "    partition table: MBR, id 0x",
           "      partition 1: 16.0 MiB (16777216 bytes) from byte 1048576, type 83 (Linux), "
           "bootable\n",
           "      partition 2: 32.0 MiB (33554432 bytes) from byte 17825792, type 05 (Extended), "
           "holds the logical partitions\n",
           "      partition 5: 12.0 MiB (12582912 bytes) from byte 18874368, type 83 (Linux)\n",
           "    partition table: GPT, id ",
           "      partition 2: 16.0 MiB (16777216 bytes) from byte 9437184, type "
           "0FC63DAF-8483-4772-8E79-3D69D8477DE4 (Linux filesystem), name \"root fs\", GUID ",
       }) {
    EXPECT_NE(result.out.find(line), std::string::npos) << line << "\nnot in:\n" << result.out;
  }
}

TEST_F(partition_tool_test, info_reports_a_damaged_table_and_lists_what_is_sound) {
  bytes raw = read_file(images->mbr_raw);
  // The table starts at byte 446 with 16 bytes per entry, and an entry's little-endian sector
  // count is at offset 12. Byte 3 of that count is the highest: 4 MiB is 0x2000 sectors, which
  // becomes 0x7F002000.
  raw[446 + 2 * 16 + 12 + 3] = 0x7F;  // partition 3 now claims about 1 TiB
  const std::string damaged_raw = files->write("damaged.raw", raw);
  const std::string damaged = files->path("damaged.vhd");
  shell("qemu-img convert -f raw -O vpc -o force_size=on " + shell_quoted(damaged_raw) + " " +
        shell_quoted(damaged));

  const tool_result text = run_tool({"info", damaged});
  // Damage is something info reports, not a failure of the command, so the exit code stays 0.
  // Reading the damaged partition with cat below does fail.
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("    damaged: partition 3 reaches past the end of the disk\n"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(text.out.find("      partition 3:"), std::string::npos) << text.out;
  // Partition 4 comes after the bad entry, so this shows that the listing goes on past it.
  EXPECT_NE(text.out.find("      partition 4:"), std::string::npos) << text.out;

  const tool_result json = run_tool({"info", "--json", damaged});
  EXPECT_NE(json.out.find("\"damage\": [\"partition 3 reaches past the end of the disk\"]"),
            std::string::npos)
      << json.out;
  const tool_result cat = run_tool({"cat", "--partition", "3", damaged});
  EXPECT_EQ(cat.exit_code, 2);
  EXPECT_EQ(cat.out, "");
}

TEST_F(partition_tool_test, cat_and_convert_of_a_partition_equal_its_bytes_of_the_raw_disk) {
  for (const pair& image : both()) {
    ptree table;
    for (const auto& [number, part] : sfdisk_partitions(image.raw, table)) {
      // cat and convert refuse the extended partition, which the refusal cases cover. GPT types
      // are GUIDs, so this skips nothing on the GPT disk.
      if (part.get<std::string>("type") == "5") continue;  // the extended partition
      SCOPED_TRACE(image.vhd + " partition " + std::to_string(number));
      const bytes expected =
          byte_range(image.raw, number_at(part, "start") * 512, number_at(part, "size") * 512);
      const std::string partition = std::to_string(number);
      const tool_result cat = run_tool({"cat", "--partition", partition, image.vhd});
      EXPECT_EQ(cat.exit_code, 0) << cat.err;
      // EXPECT_TRUE on the comparison keeps megabytes of binary data out of the failure message.
      EXPECT_TRUE(as_bytes(cat.out) == expected);

      const std::string out = files->path("partition.raw");
      // Later rounds write over the file of the round before, hence --force. Partition 3 (4 MiB)
      // follows partition 1 (16 MiB), so a leftover tail of the longer file would fail the
      // comparison.
      const tool_result convert =
          run_tool({"convert", "--force", "--partition", partition, image.vhd, out});
      EXPECT_EQ(convert.exit_code, 0) << convert.err;
      EXPECT_TRUE(read_file(out) == expected);
    }
  }
}

TEST_F(partition_tool_test, cat_offsets_count_from_the_start_of_the_partition) {
  const tool_result result = run_tool(
      {"cat", "--partition", "5", "--offset", "1024", "--length", "4096", images->mbr_vhd});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Partition 5 begins at 18 MiB, after the extended partition's start at 17 MiB and a 1 MiB gap.
  EXPECT_TRUE(as_bytes(result.out) == byte_range(images->mbr_raw, 18 * test::mib + 1024, 4096));

  // Partition 5 is 12 MiB long, so this asks for the first byte after it. That byte is at 30 MiB
  // of a 64 MiB disk: the partition's end must be the limit, not the disk's.
  const tool_result past =
      run_tool({"cat", "--partition", "5", "--offset", "12MiB", "--length", "1", images->mbr_vhd});
  EXPECT_EQ(past.exit_code, 2);
  EXPECT_NE(past.err.find("reaches past the end of partition 5 of disk 1"), std::string::npos)
      << past.err;
}

struct refusal_case {
  // Becomes part of the gtest test name, so it may hold just letters, digits and underscores and
  // must be unique. The test body also compares it with "disk_without_a_table" to choose the
  // image, so rename both together.
  const char* name;
  std::vector<std::string> options;
  std::string message;  // part of standard error
};

// gtest finds this through the namespace of refusal_case; without it, a failing case would be
// printed as raw bytes.
void PrintTo(const refusal_case& c, std::ostream* out) { *out << c.name; }

class partition_refusal_test : public partition_tool_test,
                               public ::testing::WithParamInterface<refusal_case> {};

TEST_P(partition_refusal_test, is_a_usage_error_with_a_clear_message) {
  const std::string no_table =
      files->write("plain.vhd", test::vhd_builder::fixed(64 * test::kib).image());
  for (const char* command : {"cat", "convert"}) {
    std::vector<std::string> arguments{command};
    arguments.insert(arguments.end(), GetParam().options.begin(), GetParam().options.end());
    arguments.push_back(GetParam().name == std::string("disk_without_a_table") ? no_table
                                                                               : images->mbr_vhd);
    if (command == std::string("convert")) arguments.push_back(files->path("refused.raw"));
    const tool_result result = run_tool(arguments);
    EXPECT_EQ(result.exit_code, 2) << command;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;
    // A refused convert must not leave an output file behind. The scratch directory is shared by
    // the whole suite, so a file left by one case would make the later ones fail here too.
    EXPECT_FALSE(std::ifstream(files->path("refused.raw")).good()) << command;
  }
}

// The message for partition 7 omits 2 from the usable numbers because that is the extended
// partition. The text for partition 9 stops at the quote, before the image path that changes with
// the scratch directory.
const refusal_case refusals[] = {
    {"extended_partition", {"--partition", "2"}, "is an extended partition"},
    {"number_not_in_the_table", {"--partition", "9"}, "there is no partition 9 of disk 1 ('"},
    {"number_between_the_primary_and_the_logical_ones",
     {"--partition", "7"},
     "; its partitions are 1, 3, 4, 5, 6"},
    {"disk_without_a_table", {"--partition", "1"}, "has no partition table"},
    {"number_zero", {"--partition", "0"}, "--partition"},
};

INSTANTIATE_TEST_SUITE_P(partitions, partition_refusal_test, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tool_test
