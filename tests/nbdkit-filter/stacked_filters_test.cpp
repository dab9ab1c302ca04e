// The filter over nbdkit's other filters, as a user stacks them: the image in a seekable
// xz file, in a tar archive, one partition of the disk, and one file of an ext4 file
// system in that partition, the image coming from a web server.
#include <gtest/gtest.h>

#include "filter_setup.hpp"
#include "partitioned_disk.hpp"
#include "test_images.hpp"
#include "tool_runner.hpp"
#include "web_server.hpp"

namespace nbd_test {
namespace {

using tool_test::scratch_dir;
using tool_test::shell;
using tool_test::shell_quoted;

TEST(stacked_filters, an_image_inside_a_seekable_xz_file) {
  const scratch_dir dir;
  const std::string image = write_image(dir, "disk.vhd", dynamic_image());
  // Blocks of 1 MiB: the xz filter seeks to the block that holds a read.
  shell("xz --keep --block-size=1MiB " + shell_quoted(image));
  const nbdkit_server server(dir, {filter_options({"zelvhd", "xz"}), {dir.path("disk.vhd.xz")}},
                             "file");
  ASSERT_TRUE(server.running());
  EXPECT_EQ(copied(dir, server.uri()), qemu_raw(dir, image));
}

TEST(stacked_filters, an_image_inside_a_tar_archive) {
  const scratch_dir dir;
  const std::string note = "an entry before the image\n";
  dir.write("readme.txt", {note.begin(), note.end()});
  const std::string image = write_image(dir, "disk.vhd", dynamic_image());
  shell("tar -cf " + shell_quoted(dir.path("backup.tar")) + " -C " + shell_quoted(dir.directory()) +
        " readme.txt disk.vhd");
  const nbdkit_server server(
      dir, {filter_options({"zelvhd", "tar"}), {dir.path("backup.tar"), "tar-entry=disk.vhd"}},
      "file");
  ASSERT_TRUE(server.running());
  EXPECT_EQ(copied(dir, server.uri()), qemu_raw(dir, image));
}

TEST(stacked_filters, one_partition_of_the_disk) {
  const scratch_dir dir;
  const tool_test::partitioned_images images(dir.directory());
  const std::vector<std::uint8_t> raw = tool_test::read_file(images.mbr_raw);
  struct partition_case {
    int number;
    std::uint64_t start, length;  // where sfdisk put it in mbr.raw
  };
  for (const partition_case& partition : {partition_case{1, 1 * test::mib, 16 * test::mib},
                                          partition_case{5, 18 * test::mib, 12 * test::mib}}) {
    SCOPED_TRACE(partition.number);
    const nbdkit_server server(dir,
                               {filter_options({"partition", "zelvhd"}),
                                {images.mbr_vhd, "partition=" + std::to_string(partition.number)}},
                               "file");
    ASSERT_TRUE(server.running());
    EXPECT_EQ(copied(dir, server.uri()), slice(raw, partition.start, partition.length));
  }
}

TEST(stacked_filters, one_file_of_an_ext4_partition_of_an_image_on_a_web_server) {
  const scratch_dir dir;
  const tool_test::partitioned_images images(dir.directory());
  web_server web(dir, dir.directory());
  ASSERT_TRUE(web.running());
  for (const auto& [name, contents] : tool_test::partitioned_images::ext4_files()) {
    SCOPED_TRACE(name);
    // nbdkit's ext2 filter (1.32) passes the block status of the partition through as the
    // file's, so that nbdcopy would skip the file's bytes as zeros: noextents hides it.
    const nbdkit_server server(dir,
                               {{"-r", "--filter=noextents", "--filter=ext2", "--filter=partition",
                                 "--filter=" + filter_path()},
                                {"url=" + web.url("mbr.vhd"), "partition=1", "ext2file=/" + name}},
                               "curl");
    ASSERT_TRUE(server.running());
    const std::vector<std::uint8_t> file = copied(dir, server.uri());
    EXPECT_EQ(std::string(file.begin(), file.end()), contents);
  }
}

}  // namespace
}  // namespace nbd_test
