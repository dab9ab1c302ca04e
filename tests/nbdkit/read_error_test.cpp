// A read that fails in the image (the image file served through nbdkit's ddrescue filter
// under nbdfuse, so that a range of it answers EIO) gives the NBD client an EIO for that
// request, names the disk, the offset and the system's reason in nbdkit's log, and nbdkit
// goes on serving. Under nbdkit's error filter the file's reads fail with another errno,
// which the client is given as it is.
#include <gtest/gtest.h>

#include "faulty_file.hpp"
#include "nbdkit_server.hpp"
#include "test_images.hpp"

namespace nbd_test {
namespace {

using tool_test::scratch_dir;

TEST(read_error, the_client_gets_eio_the_log_names_disk_and_offset_and_serving_goes_on) {
  if (const std::string reason = test_support::faulty_file_unavailable(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  const scratch_dir dir;
  const test::vhd_builder builder = dynamic_image();
  const std::string image = write_image(dir, "image.vhd", builder);
  // 4 KiB of block 2's data, 64 KiB into the block, cannot be read.
  const std::uint64_t block_data =
      builder.layout().block_positions.at(2) + builder.layout().bitmap_span;
  const std::uint64_t bad_in_disk = 2 * 2 * test::mib + 64 * test::kib;
  const std::uint64_t bad_in_file = block_data + 64 * test::kib;
  const test_support::faulty_file faulty(image, dir.path("mount"), "image.vhd", bad_in_file, 4096);
  const nbdkit_server server(dir, {{}, {faulty.path()}});
  ASSERT_TRUE(server.running());
  const std::string expected = dir.write("disk.raw", builder.disk());

  // A request around the bad range fails with EIO; requests before and after it, and the
  // same request again, are answered as before.
  const std::string script =
      "disk = open('" + expected +
      "', 'rb').read()\n"
      "def read(length, offset):\n"
      "    try:\n"
      "        return 'ok' if h.pread(length, offset) == disk[offset:offset + length] else "
      "'wrong'\n"
      "    except nbd.Error as failure:\n"
      "        return 'EIO' if failure.errno == 'EIO' else 'error ' + str(failure)\n"
      "print(read(4096, 0))\n"
      "print(read(65536, " +
      std::to_string(bad_in_disk - 4096) +
      "))\n"
      "print(read(65536, " +
      std::to_string(bad_in_disk + 4096) +
      "))\n"
      "print(read(65536, " +
      std::to_string(bad_in_disk - 4096) +
      "))\n"
      "print(read(1048576, 8 * 1048576))\n";
  const tool_test::tool_result run =
      tool_test::run_program("/usr/bin/python3", {"-m", "nbd", "-u", server.uri(), "-c", script});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "ok\nEIO\nok\nEIO\nok\n") << run.err;
  const std::string logged =
      "disk 1 ('" + faulty.path() + "'): the read of 65536 bytes at offset " +
      std::to_string(bad_in_disk - 4096) + " failed at byte offset " + std::to_string(bad_in_disk) +
      ": reading '" + faulty.path() + "' failed at byte " + std::to_string(bad_in_file) +
      ": Input/output error";
  EXPECT_NE(server.log().find(logged), std::string::npos) << server.log();
}

// The errnos that NBD carries besides EIO, as the error filter gives them.
class read_errno : public testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(errors, read_errno, testing::Values("ENOSPC", "EPERM"),
                         [](const auto& info) { return std::string(info.param); });

// While the trigger file exists, every read of the image file that reaches nbdkit fails
// with the errno of the case: a read of bytes not read before (the page cache would
// answer those) fails with that errno, not EIO, while block status, answered from the
// table read when the image was opened, reads nothing and is answered; once the trigger
// is gone, the same read gives the disk's bytes.
TEST_P(read_errno, the_client_gets_the_errno_that_the_system_gave) {
  if (const std::string reason = test_support::faulty_file_unavailable(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  const scratch_dir dir;
  const test::vhd_builder builder = dynamic_image();
  const std::string image = write_image(dir, "image.vhd", builder);
  const std::string trigger = dir.path("trigger");
  const test_support::faulty_file faulty(
      image, dir.path("mount"), "image.vhd",
      test_support::faulty_file::error_while{GetParam(), trigger});
  const nbdkit_server server(dir, {{}, {faulty.path()}});
  ASSERT_TRUE(server.running());
  const std::string expected = dir.write("disk.raw", builder.disk());

  // Block 2 (at 4 MiB) is read; block status is asked of block 3 (at 6 MiB).
  const std::string script =
      "import nbd, os\n"
      "h = nbd.NBD()\n"
      "h.add_meta_context(nbd.CONTEXT_BASE_ALLOCATION)\n"
      "h.connect_uri('" +
      server.uri() +
      "')\n"
      "disk = open('" +
      expected +
      "', 'rb').read()\n"
      "def outcome(request):\n"
      "    try:\n"
      "        return request()\n"
      "    except nbd.Error as failure:\n"
      "        return str(failure.errno)\n"
      "def read():\n"
      "    at = 4 * 1048576 + 65536\n"
      "    return 'ok' if h.pread(4096, at) == disk[at:at + 4096] else 'wrong'\n"
      "def status():\n"
      "    h.block_status(1048576, 6 * 1048576, lambda *arguments: 0)\n"
      "    return 'ok'\n"
      "open('" +
      trigger +
      "', 'w').close()\n"
      "print(outcome(read))\n"
      "print(outcome(status))\n"
      "os.remove('" +
      trigger +
      "')\n"
      "print(outcome(read))\n";
  const tool_test::tool_result run = tool_test::run_program("/usr/bin/python3", {"-c", script});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string error = GetParam();
  EXPECT_EQ(run.out, error + "\nok\nok\n") << run.err << server.log();
  const std::string reason =
      error == "ENOSPC" ? "No space left on device" : "Operation not permitted";
  const std::string read_failed = "failed at byte offset " + std::to_string(4 * test::mib + 65536) +
                                  ": reading '" + faulty.path() + "' failed at byte ";
  const std::size_t read_logged = server.log().find(read_failed);
  ASSERT_NE(read_logged, std::string::npos) << server.log();
  const std::size_t line_end = server.log().find('\n', read_logged);
  EXPECT_NE(server.log().substr(read_logged, line_end - read_logged).find(": " + reason),
            std::string::npos)
      << server.log();
}

}  // namespace
}  // namespace nbd_test
