// Block status over the plugin and over the filter (on nbdkit's file plugin) against
// qemu-nbd serving the same image: `nbdinfo --map` prints the same extents, holes,
// zeros and data alike, for images that qemu-img made, whole disks and a partition.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter_setup.hpp"
#include "tool_runner.hpp"

namespace nbd_test {
namespace {

using tool_test::scratch_dir;

// `nbdinfo --map URI_OR_COMMAND...`: one extent a line, or a test failure and nothing.
std::string map_of(const std::vector<std::string>& target) {
  std::vector<std::string> arguments{"--map"};
  arguments.insert(arguments.end(), target.begin(), target.end());
  const tool_test::tool_result map = tool_test::run_program("nbdinfo", arguments);
  EXPECT_EQ(map.exit_code, 0) << map.err;
  return map.exit_code == 0 ? map.out : std::string();
}

// A shell script that makes image.vhd in the current directory with qemu-img (and qemu-io
// to write into it). Blocks are qemu-img's 2 MiB.
struct made_image {
  const char* name;
  const char* script;
};

const char partitioned_script[] =
    "truncate -s 16M disk.raw && printf 'label: dos\\nstart=2048, size=8192, type=83\\n"
    "start=10240, type=c\\n' | PATH=$PATH:/usr/sbin:/sbin sfdisk -q disk.raw && "
    "qemu-io -f raw -c 'write -P 7 2M 1M' -c 'write -P 8 9M 512k' disk.raw >/dev/null && "
    "qemu-img convert -q -f raw -O vpc disk.raw image.vhd";

const made_image images[] = {
    {"dynamic_empty", "qemu-img create -q -f vpc image.vhd 32M"},
    {"dynamic_half",
     "qemu-img create -q -f vpc image.vhd 32M && for block in 0 2 4 6 8 10 12 14; do "
     "qemu-io -f vpc -c \"write -P 1 $((block * 2))M 2M\" image.vhd >/dev/null; done"},
    {"dynamic_an_eighth",
     "qemu-img create -q -f vpc image.vhd 32M && "
     "qemu-io -f vpc -c 'write -P 1 4M 64k' -c 'write -P 2 20M 2M' image.vhd >/dev/null"},
    {"dynamic_full",
     "head -c 16M /dev/urandom >disk.raw && qemu-img convert -q -f raw -O vpc disk.raw image.vhd"},
    // qemu-img leaves a new fixed image's data a hole of the file.
    {"fixed_with_holes",
     "qemu-img create -q -f vpc -o subformat=fixed image.vhd 16M && "
     "qemu-io -f vpc -c 'write -P 1 3M 1M' image.vhd >/dev/null"},
    {"partitioned", partitioned_script},
};

void PrintTo(const made_image& image, std::ostream* out) { *out << image.name; }

class qemu_nbd_map : public testing::TestWithParam<made_image> {};

INSTANTIATE_TEST_SUITE_P(images, qemu_nbd_map, testing::ValuesIn(images),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(qemu_nbd_map, the_plugin_and_the_filter_map_the_disk_as_qemu_nbd_does) {
  const scratch_dir dir;
  tool_test::run_options in_dir;
  in_dir.directory = dir.path("");
  const tool_test::tool_result made =
      tool_test::run_program("/bin/sh", {"-c", GetParam().script}, in_dir);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string image = dir.path("image.vhd");

  const std::string expected = map_of({"--", "[", "qemu-nbd", "-r", "-f", "vpc", image, "]"});
  ASSERT_NE(expected, "");
  {
    const nbdkit_server plugin(dir, {{}, {image}});
    ASSERT_TRUE(plugin.running());
    EXPECT_EQ(map_of({plugin.uri()}), expected) << "the plugin";
  }
  {
    const nbdkit_server filter(dir, {filter_options({"zelvhd"}), {image}}, "file");
    ASSERT_TRUE(filter.running());
    EXPECT_EQ(map_of({filter.uri()}), expected) << "the filter";
  }
}

// Partition 1 of the partitioned image (4 MiB from byte 1 MiB), through nbdkit's
// partition filter over the plugin and over the filter, against qemu-nbd serving the
// same bytes of the disk with a raw layer that cuts them out.
TEST(qemu_nbd_map_of_a_partition, the_plugin_and_the_filter_map_it_as_qemu_nbd_does) {
  const scratch_dir dir;
  tool_test::run_options in_dir;
  in_dir.directory = dir.path("");
  const tool_test::tool_result made =
      tool_test::run_program("/bin/sh", {"-c", partitioned_script}, in_dir);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string image = dir.path("image.vhd");

  const std::string expected = map_of(
      {"--", "[", "qemu-nbd", "-r", "--image-opts",
       "driver=raw,offset=1048576,size=4194304,file.driver=vpc,file.file.filename=" + image, "]"});
  ASSERT_NE(expected, "");
  {
    const nbdkit_server plugin(dir, {{"--filter=partition"}, {image, "partition=1"}});
    ASSERT_TRUE(plugin.running());
    EXPECT_EQ(map_of({plugin.uri()}), expected) << "the plugin";
  }
  {
    const nbdkit_server filter(
        dir, {filter_options({"partition", "zelvhd"}), {image, "partition=1"}}, "file");
    ASSERT_TRUE(filter.running());
    EXPECT_EQ(map_of({filter.uri()}), expected) << "the filter";
  }
}

}  // namespace
}  // namespace nbd_test
