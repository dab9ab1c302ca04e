// A read that the module refuses though no read of the image failed (a damaged table or
// header): the client gets EIO, and nbdkit's log says why from the server's own look at
// the image's layout, over the plugin and over the filter alike.
#include <gtest/gtest.h>

#include <string>

#include "filter_setup.hpp"
#include "test_images.hpp"
#include "tool_runner.hpp"

namespace nbd_test {
namespace {

using test::mib;
using test::vhd_builder;
using tool_test::scratch_dir;

struct damaged_image {
  const char* name;
  vhd_builder builder;
  std::string reason;  // "{size}" stands for the image file's size
};

void PrintTo(const damaged_image& image, std::ostream* out) { *out << image.name; }

class refused_read : public testing::TestWithParam<damaged_image> {};

INSTANTIATE_TEST_SUITE_P(
    images, refused_read,
    testing::Values(
        damaged_image{"entry_past_the_end",
                      vhd_builder::dynamic(4 * mib).table_entry(0, 0x7fffff00),
                      "block 0's table entry 0x7fffff00 puts it at byte 1099511496704, past the "
                      "file's end at {size}"},
        damaged_image{"block_size_zero", vhd_builder::dynamic(4 * mib).header_u32(32, 0),
                      "the image's Block Size is 0: no byte has a block"},
        damaged_image{"table_past_the_end",
                      vhd_builder::dynamic(4 * mib).header_u64(16, 1ull << 30),
                      "block 0's table entry lies at byte 1073741824, past the file's end at "
                      "{size}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(refused_read, the_client_gets_eio_and_the_log_says_why) {
  const scratch_dir dir;
  const test::bytes bytes = GetParam().builder.image();
  const std::string image = dir.write("image.vhd", bytes);
  std::string reason = GetParam().reason;
  if (const std::size_t size = reason.find("{size}"); size != std::string::npos) {
    reason.replace(size, 6, std::to_string(bytes.size()));
  }
  const std::string script =
      "try:\n"
      "    h.pread(4096, 0)\n"
      "    print('read')\n"
      "except nbd.Error as failure:\n"
      "    print(failure.errno)\n";
  const struct {
    const char* host;
    std::vector<std::string> options;
    std::string plugin;
    std::string logged_before;  // what the log names the disk by
  } servers[] = {
      {"plugin", {}, "", "disk 1 ('" + image + "'): "},
      {"filter", filter_options({"zelvhd"}), "file", "zelvhd: the default export: "},
  };
  for (const auto& served : servers) {
    SCOPED_TRACE(served.host);
    const nbdkit_server server(dir, {served.options, {image}}, served.plugin);
    ASSERT_TRUE(server.running());
    const tool_test::tool_result run =
        tool_test::run_program("/usr/bin/python3", {"-m", "nbd", "-u", server.uri(), "-c", script});
    EXPECT_EQ(run.out, "EIO\n") << run.err;
    const std::string logged =
        served.logged_before +
        "the read of 4096 bytes at offset 0 failed at byte offset 0: " + reason;
    EXPECT_NE(server.log().find(logged), std::string::npos) << server.log();
  }
}

}  // namespace
}  // namespace nbd_test
