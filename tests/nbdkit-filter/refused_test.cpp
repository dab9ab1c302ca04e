// An export below that holds no VHD image the module serves (not a VHD at all, or a
// differencing image): the client's connection fails, nbdkit's log gives the reason, and
// the server goes on serving the other exports. The file plugin's dir= makes each file
// of a directory an export of its own, under its name.
#include <gtest/gtest.h>

#include "filter_setup.hpp"
#include "host/io/file_stream.hpp"
#include "host/session/left_out_reason.hpp"
#include "test_images.hpp"
#include "tool_runner.hpp"

namespace nbd_test {
namespace {

using tool_test::scratch_dir;

TEST(refused, an_export_without_a_vhd_fails_its_connection_with_the_reason_and_others_serve) {
  const scratch_dir dir;
  const scratch_dir exports;
  const std::string good = write_image(exports, "good.vhd", dynamic_image());
  std::vector<std::uint8_t> text(3 * test::mib, 'x');
  exports.write("not-a-vhd.raw", text);
  write_image(exports, "differencing.vhd", dynamic_image().footer_u32(60, 4));
  const nbdkit_server server(dir, {filter_options({"zelvhd"}), {"dir=" + exports.directory()}},
                             "file");
  ASSERT_TRUE(server.running());
  const std::vector<std::uint8_t> expected = qemu_raw(dir, good);

  for (const char* refused : {"not-a-vhd.raw", "differencing.vhd"}) {
    SCOPED_TRACE(refused);
    const tool_test::tool_result info = tool_test::run_program("nbdinfo", {server.uri(refused)});
    EXPECT_NE(info.exit_code, 0) << info.out;
    EXPECT_NE(info.err.find("server replied with error"), std::string::npos) << info.err;
    // The reason, as the project's own look at the file gives it.
    const std::optional<std::string> reason =
        zel_host::left_out_reason(*zel_host::file_stream::open(exports.path(refused)));
    ASSERT_TRUE(reason);
    const std::string logged = "'" + std::string(refused) + "' is left out: " + *reason;
    EXPECT_NE(server.log().find(logged), std::string::npos) << server.log();
    // The server goes on: the good export, then the refused one again, then the good.
    EXPECT_EQ(copied(dir, server.uri("good.vhd")), expected);
    EXPECT_NE(tool_test::run_program("nbdinfo", {server.uri(refused)}).exit_code, 0);
    EXPECT_EQ(copied(dir, server.uri("good.vhd")), expected);
  }
}

// nbdkit counts a disk's bytes in 63 bits: a disk of 2^63 bytes or more fails its
// connection with the reason, and the largest it counts is served.
TEST(refused, a_disk_too_large_for_nbdkit_fails_its_connection_with_the_reason) {
  const scratch_dir dir;
  const scratch_dir exports;
  write_image(exports, "huge63.vhd", claiming(std::uint64_t{1} << 63));
  write_image(exports, "huge64.vhd", claiming(UINT64_MAX));
  write_image(exports, "largest.vhd", claiming(INT64_MAX));
  const nbdkit_server server(dir, {filter_options({"zelvhd"}), {"dir=" + exports.directory()}},
                             "file");
  ASSERT_TRUE(server.running());
  const struct {
    const char* name;
    const char* size;
  } refused[] = {{"huge63.vhd", "9223372036854775808"}, {"huge64.vhd", "18446744073709551615"}};
  for (const auto& image : refused) {
    SCOPED_TRACE(image.name);
    EXPECT_EQ(ask_for_export(server, image.name).out, "refused ENOENT\n");
    const std::string logged = "'" + std::string(image.name) + "' is left out: its disk of " +
                               image.size +
                               " bytes is more than nbdkit serves, 9223372036854775807 bytes at "
                               "most";
    EXPECT_NE(server.log().find(logged), std::string::npos) << server.log();
  }
  EXPECT_EQ(ask_for_export(server, "largest.vhd").out, "size 9223372036854775807\n");
}

// The client's export name reaches nbdkit's log escaped: it writes no line of its own
// there, and no escape sequence to a terminal.
TEST(refused, an_export_name_from_the_client_is_logged_escaped) {
  const scratch_dir dir;
  dir.write("not-a-vhd.raw", std::vector<std::uint8_t>(4096, 'x'));
  const nbdkit_server server(dir, {filter_options({"zelvhd"}), {dir.path("not-a-vhd.raw")}},
                             "file");
  ASSERT_TRUE(server.running());
  EXPECT_EQ(ask_for_export(server, "x\nnbdkit: error: FAKE LINE\x1b[31m").out, "refused ENOENT\n");
  const std::string log = server.log();
  EXPECT_NE(log.find("'x\\nnbdkit: error: FAKE LINE\\x1b[31m' is left out: "), std::string::npos)
      << log;
  EXPECT_EQ(log.find("\nnbdkit: error: FAKE LINE"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

}  // namespace
}  // namespace nbd_test
