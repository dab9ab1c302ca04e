// zel-vhd on image files that the system fails to read: a range that gives EIO
// (served by the real nbdkit and nbdfuse, see faulty_file.hpp) and a file cut short
// while it is converted. Every command ends with exit code 3 and a message naming the
// disk or file, the byte offset and the system's reason, and leaves no output behind;
// info still reports every image it could read.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "faulty_file.hpp"
#include "info_text.hpp"
#include "partitioned_disk.hpp"
#include "scratch_dir.hpp"
#include "tool_runner.hpp"
#include "vhd_builder.hpp"

namespace tool_test {
namespace {

using test::bytes;
using test::kib;
using test::mib;
using test::vhd_builder;

constexpr std::uint64_t page = 4096;

class faulty_image_test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string reason = test_support::faulty_file_unavailable(); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
  }

  scratch_dir files;
};

// A dynamic disk of four 2 MiB blocks holding data, with a bad range that starts
// 64 KiB into block 1's data.
struct bad_data {
  vhd_builder image =
      vhd_builder::dynamic(8 * mib).fill_block(0).fill_block(1).fill_block(2).fill_block(3);
  std::uint64_t block_data = image.layout().block_positions.at(1) + image.layout().bitmap_span;
  std::uint64_t bad_start = (block_data + 64 * kib + page - 1) / page * page;
  // The first disk byte that cannot be read, and the message that names it.
  std::uint64_t disk_offset = 2 * mib + (bad_start - block_data);

  std::string message(const std::string& path) const {
    return "zel-vhd: reading disk 1 ('" + path + "') failed at byte offset " +
           std::to_string(disk_offset) + " of 8388608: reading '" + path + "' failed at byte " +
           std::to_string(bad_start) + ": Input/output error";
  }
};

TEST_F(faulty_image_test, convert_and_cat_name_the_disk_offset_and_reason_and_leave_nothing) {
  const bad_data data;
  const test_support::faulty_file faulty(files.write("image.vhd", data.image.image()),
                                         files.path("mount"), "bad.vhd", data.bad_start, 64 * kib);
  const std::string& input = faulty.path();
  const std::string output = files.path("out.raw");
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    const char* note;  // what the message says of the output
  } cases[] = {
      {"convert to a file", {"convert", input, output}, "; the partial output was removed"},
      {"convert with 4 readers",
       {"convert", "--jobs", "4", input, output},
       "; the partial output was removed"},
      {"convert -", {"convert", input, "-"}, "; standard output holds what was written before"},
      {"cat", {"cat", input}, ""},
  };
  const bytes disk = data.image.disk();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const tool_result result = run_tool(c.arguments);
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.err, data.message(input) + c.note + "\n");
    // Standard output holds a part of the disk from its start, up to the failure.
    EXPECT_LE(result.out.size(), data.disk_offset);
    const bytes written = as_bytes(result.out);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), disk.begin()));
    EXPECT_EQ(files.names(), (std::vector<std::string>{"image.vhd", "mount"}));
  }
}

// The footer of the middle image cannot be read: info shows the two disks around it
// and names it with the reason, as text and as JSON, and the exit code says so.
TEST_F(faulty_image_test, info_reports_the_readable_images_and_names_the_unreadable_one) {
  const vhd_builder fixed_image = vhd_builder::fixed(mib);
  const vhd_builder dynamic_image = vhd_builder::dynamic(4 * mib);
  const std::string fixed = files.write("fixed.vhd", fixed_image.image());
  const std::string dynamic = files.write("dynamic.vhd", dynamic_image.image());
  const bytes middle = vhd_builder::dynamic(6 * mib).fill_block(1).image();
  const std::uint64_t footer = middle.size() - 512;
  const test_support::faulty_file faulty(files.write("middle.vhd", middle), files.path("mount"),
                                         "bad.vhd", footer, 512);
  const std::string& bad = faulty.path();
  const std::string failure =
      "reading '" + bad + "' failed at byte " + std::to_string(footer) + ": Input/output error";
  const std::string error = "zel-vhd: " + failure + "\n";

  const tool_result text = run_tool({"info", fixed, bad, dynamic});
  EXPECT_EQ(text.exit_code, 3);
  EXPECT_EQ(text.out, "Virtual Hard Disks\n" + plain_disk_lines(1, fixed, fixed_image) +
                          plain_disk_lines(2, dynamic, dynamic_image) + "  unreadable: " + failure +
                          "\n");
  EXPECT_EQ(text.err, error);

  const tool_result json = run_tool({"info", "--json", fixed, bad, dynamic});
  EXPECT_EQ(json.exit_code, 3);
  EXPECT_NE(json.out.find("{\"number\": 2, \"origin\": \"" + dynamic + "\""), std::string::npos)
      << json.out;
  EXPECT_NE(
      json.out.find("\"left_out\": [], \"left_out_reasons\": [], \"unreadable\": [{\"path\": \"" +
                    bad + "\", \"offset\": " + std::to_string(footer) +
                    ", \"reason\": \"Input/output error\"}]}\n"),
      std::string::npos)
      << json.out;
  EXPECT_EQ(json.err, error);

  // Alone, the unreadable image still gets its report, which names it.
  const tool_result alone = run_tool({"info", bad});
  EXPECT_EQ(alone.exit_code, 3);
  EXPECT_EQ(alone.out, "No disk item: no image accepted\n  unreadable: " + failure + "\n");
  EXPECT_EQ(alone.err, error);
  const tool_result alone_json = run_tool({"info", "--json", bad});
  EXPECT_EQ(alone_json.exit_code, 3);
  EXPECT_EQ(alone_json.out,
            "{\"item\": null, \"disks\": [], \"left_out\": [], "
            "\"left_out_reasons\": [], \"unreadable\": [{\"path\": \"" +
                bad + "\", \"offset\": " + std::to_string(footer) +
                ", \"reason\": \"Input/output error\"}]}\n");
  EXPECT_EQ(alone_json.err, error);

  // convert and cat refuse to go on without it: the disks' numbers would shift.
  for (const auto& arguments : {std::vector<std::string>{"convert", "--disk", "2", fixed, bad,
                                                         dynamic, files.path("out.raw")},
                                std::vector<std::string>{"cat", "--disk", "1", fixed, bad}}) {
    const tool_result refused = run_tool(arguments);
    EXPECT_EQ(refused.exit_code, 3) << arguments[0];
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, error) << arguments[0];
  }
  EXPECT_EQ(files.names(),
            (std::vector<std::string>{"dynamic.vhd", "fixed.vhd", "middle.vhd", "mount"}));
}

// The partition table of the disk cannot be read: its first sector (an MBR disk), or a
// GPT's entry array and the backup header at the disk's end. --partition N is then a
// read failure naming the disk, its byte and the file's byte and reason, not a disk
// "without a partition table". The image is fixed, so disk and file bytes are the same,
// and the bad range stops short of the footer.
TEST_F(faulty_image_test, a_partition_table_that_cannot_be_read_is_a_read_failure) {
  constexpr std::uint64_t disk_size = 2 * mib;
  const struct {
    const char* name;
    const char* script;
    std::uint64_t bad_start, bad_length;
  } cases[] = {
      {"mbr", "label: dos\nstart=2048, type=83\n", 0, page},
      {"gpt", "label: gpt\nstart=2048, type=L\n", page, disk_size - page},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = files.path(std::string(c.name) + ".raw");
    make_partitioned_disk(raw, disk_size, c.script);
    const std::string image =
        files.write(std::string(c.name) + ".vhd",
                    vhd_builder::fixed(disk_size).write(0, read_file(raw)).image());
    const test_support::faulty_file faulty(image, files.path("mount"), "bad.vhd", c.bad_start,
                                           c.bad_length);
    const std::string& input = faulty.path();
    const std::string message = "zel-vhd: reading the partition table of disk 1 ('" + input +
                                "') failed at byte offset " + std::to_string(c.bad_start) +
                                ": reading '" + input + "' failed at byte " +
                                std::to_string(c.bad_start) + ": Input/output error\n";
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"cat", "--partition", "1", input},
          {"convert", "--partition", "1", input, files.path("out.raw")}}) {
      SCOPED_TRACE(arguments.front());
      const tool_result result = run_tool(arguments);
      EXPECT_EQ(result.exit_code, 3);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, message);
    }
    EXPECT_FALSE(std::filesystem::exists(files.path("out.raw")));
    // Read whole, the same image gives partition 1.
    const tool_result sound = run_tool({"cat", "--partition", "1", "--length", "512", image});
    EXPECT_EQ(sound.exit_code, 0) << sound.err;
    EXPECT_EQ(sound.out.size(), 512u);
  }
}

// The image's Block Allocation Table cannot be read past its first 16 pages: the disk's
// first sector still reads, so info shows the disk, but it cannot count the allocated
// bytes, says so, and the exit code and message name the failed read.
TEST_F(faulty_image_test, info_names_a_table_that_cannot_be_counted) {
  const vhd_builder image = vhd_builder::dynamic(std::uint64_t{64} * 1024 * mib).allocate(0);
  ASSERT_GT(image.layout().table_end, 16 * page + page) << "the table spans the bad page";
  const test_support::faulty_file faulty(files.write("big.vhd", image.image()), files.path("mount"),
                                         "bad.vhd", 16 * page, page);
  const std::string error = "zel-vhd: reading '" + faulty.path() + "' failed at byte " +
                            std::to_string(16 * page) + ": Input/output error\n";

  const tool_result text = run_tool({"info", faulty.path()});
  EXPECT_EQ(text.exit_code, 3);
  EXPECT_NE(text.out.find("    table entries: 32768\n    allocated: unknown (reading the table "
                          "failed)\n    check: the check could not complete: reading '" +
                          faulty.path() + "' failed at byte " + std::to_string(16 * page) +
                          ": Input/output error\n    partition table: none\n"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(text.err, error);

  const tool_result json = run_tool({"info", "--json", faulty.path()});
  EXPECT_EQ(json.exit_code, 3);
  EXPECT_NE(json.out.find("\"table_entries\": 32768, \"allocated_bytes\": null"), std::string::npos)
      << json.out;
  EXPECT_EQ(json.err, error);
}

// Whether the process `tool` has a file open in `directory` other than `except`: the
// output file, which convert opens once it has probed the image.
bool has_output_open(pid_t tool, const std::string& directory, const std::string& except) {
  std::error_code ignored;
  const std::string descriptors = "/proc/" + std::to_string(tool) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(descriptors, ignored)) {
    char target[PATH_MAX];
    const ssize_t length = ::readlink(entry.path().c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    const std::string name(target, static_cast<std::size_t>(length));
    if (name.rfind(directory, 0) == 0 && name != except) return true;
  }
  return false;
}

// The image is cut to nothing while convert reads it. A 128 GiB disk of small blocks
// with none allocated takes seconds to copy, and each reader reads its table window by
// window (a window covers 1 GiB of this disk), so the cut is met soon after it is made.
TEST(convert_of_a_shrinking_image, ends_with_the_offset_and_the_files_new_end_and_leaves_nothing) {
  const scratch_dir files;
  const vhd_builder image =
      vhd_builder::dynamic(std::uint64_t{128} << 30, 64 * kib).every_block_at(0);
  const std::string input = files.write("large.vhd", image.image());
  run_options options;
  options.while_running = [&](pid_t tool) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!has_output_open(tool, files.path(""), input) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(::truncate(input.c_str(), 0), 0);
  };
  const tool_result result =
      run_tool({"convert", "--jobs", "2", input, files.path("out.raw")}, options);
  EXPECT_EQ(result.exit_code, 3);
  // "...failed at byte offset D of 137438953472: reading '...' failed at byte F: the
  // file ends at byte 0; ...", where D depends on when the cut came.
  const std::string head = "zel-vhd: reading disk 1 ('" + input + "') failed at byte offset ";
  const std::string middle = " of 137438953472: reading '" + input + "' failed at byte ";
  const std::string tail = ": the file ends at byte 0; the partial output was removed\n";
  const std::size_t middle_at = result.err.find(middle);
  ASSERT_EQ(result.err.rfind(head, 0), 0u) << result.err;
  ASSERT_NE(middle_at, std::string::npos) << result.err;
  ASSERT_GE(result.err.size(), tail.size());
  ASSERT_EQ(result.err.substr(result.err.size() - tail.size()), tail) << result.err;
  const std::uint64_t offset = std::stoull(result.err.substr(head.size()));
  const std::uint64_t file_byte = std::stoull(result.err.substr(middle_at + middle.size()));
  EXPECT_EQ(offset % 512, 0u);
  // The byte of the file is the table entry of the disk's offset, or in block 0, whose
  // sectors every entry names (every_block_at()).
  const std::uint64_t block_0 = image.layout().block_positions.at(0);
  if (file_byte != image.layout().table_position + 4 * (offset / (64 * kib))) {
    EXPECT_GE(file_byte, block_0);
    EXPECT_LT(file_byte, block_0 + 512 + 64 * kib);
  }
  EXPECT_EQ(files.names(), std::vector<std::string>{"large.vhd"});
}

}  // namespace
}  // namespace tool_test
