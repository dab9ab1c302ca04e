// A read that fails in the image (the image file served through nbdkit's ddrescue filter
// under nbdfuse, so that a range of it answers EIO) gives the NBD client an EIO for that
// request, names the disk, the offset and the system's reason in nbdkit's log, and nbdkit
// goes on serving.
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

}  // namespace
}  // namespace nbd_test
