// Reads that fail below the filter: nbdkit's error filter failing every read while a
// trigger file exists, and a web server that goes away and comes back. The client gets
// the errno from below for the request that needed the failed read, nbdkit's log says
// why, and the next request once the fault is gone is answered with the right bytes:
// nothing of a failed read is kept.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "filter_setup.hpp"
#include "test_images.hpp"
#include "tool_runner.hpp"
#include "web_server.hpp"

namespace nbd_test {
namespace {

using namespace std::chrono_literals;
using tool_test::scratch_dir;

// 16 MiB, every 2 MiB block allocated, as much data as the filter's cache holds: a read
// far from the first one finds nothing held there and needs a read below.
test::vhd_builder full_image() {
  test::vhd_builder builder = for_qemu(test::vhd_builder::dynamic(16 * test::mib));
  for (std::uint32_t block = 0; block < 8; ++block) builder.fill_block(block);
  return builder;
}

// A Python function for nbdsh: read(length, offset) answers 'ok' when the disk's bytes
// are those of `expected` (a raw file), else the errno's name.
std::string reader_script(const std::string& expected) {
  return "import os, time\n"
         "disk = open('" +
         expected +
         "', 'rb').read()\n"
         "def read(length, offset):\n"
         "    try:\n"
         "        return 'ok' if h.pread(length, offset) == disk[offset:offset + length] else "
         "'wrong'\n"
         "    except nbd.Error as failure:\n"
         "        return str(failure.errno)\n";
}

TEST(read_failure, the_error_filter_below_gives_its_errno_for_the_request_then_reads_work) {
  for (const char* error : {"EIO", "ENOSPC"}) {
    SCOPED_TRACE(error);
    const scratch_dir dir;
    const test::vhd_builder builder = full_image();
    write_image(dir, "disk.vhd", builder);
    const std::string expected = dir.write("disk.raw", builder.disk());
    const std::string trigger = dir.path("fail-reads");
    // Without read-ahead, so that each read of the client goes below while the error
    // filter fails the reads, however little of the 16 MiB image was fetched before.
    const nbdkit_server server(
        dir,
        {filter_options({"zelvhd", "error"}),
         {dir.path("disk.vhd"), std::string("error=") + error, "error-pread-rate=100%",
          "error-file=" + trigger, "zelvhd-window=0"}},
        "file");
    ASSERT_TRUE(server.running());
    const std::string script = reader_script(expected) +
                               "print(read(65536, 0))\n"
                               "open('" +
                               trigger +
                               "', 'w').close()\n"
                               "print(read(65536, 12 * 1048576))\n"
                               "print(read(4096, 9 * 1048576 + 512))\n"
                               "os.unlink('" +
                               trigger +
                               "')\n"
                               "print(read(65536, 12 * 1048576))\n"
                               "print(read(4096, 9 * 1048576 + 512))\n"
                               "print(read(16 * 1048576, 0))\n";
    const tool_test::tool_result run =
        tool_test::run_program("/usr/bin/python3", {"-m", "nbd", "-u", server.uri(), "-c", script});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "ok\n" + std::string(error) + "\n" + error + "\nok\nok\nok\n")
        << run.err << server.log();
    const std::string reason = std::strerror(std::string(error) == "EIO" ? EIO : ENOSPC);
    // Where the disk starts to fail, as the plugin says it, then the image's byte.
    const std::string logged = "zelvhd: the default export: the read of 65536 bytes at offset " +
                               std::to_string(12 * test::mib) + " failed at byte offset " +
                               std::to_string(12 * test::mib) +
                               ": reading 'the default export' failed at byte ";
    const std::string log = server.log();
    const std::size_t at = log.find(logged);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find(": " + reason, at), std::string::npos) << log;
  }
}

// Waits until `path` exists; false after 30 s.
bool wait_for_file(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (::access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(read_failure, a_web_server_that_goes_away_fails_the_requests_until_it_is_back) {
  const scratch_dir dir;
  const scratch_dir www;
  const test::vhd_builder builder = full_image();
  write_image(www, "disk.vhd", builder);
  const std::string expected = dir.write("disk.raw", builder.disk());
  web_server web(dir, www.directory());
  ASSERT_TRUE(web.running());
  const nbdkit_server server(dir, {filter_options({"zelvhd"}), {"url=" + web.url("disk.vhd")}},
                             "curl");
  ASSERT_TRUE(server.running());

  // The client asks the test to stop the server, and later to start it again, by files.
  const std::string stop = dir.path("stop"), stopped = dir.path("stopped");
  const std::string start = dir.path("start"), started = dir.path("started");
  const auto wait_then_touch = [](const std::string& wait, const std::string& touch) {
    return "open('" + wait +
           "', 'w').close()\n"
           "while not os.path.exists('" +
           touch + "'): time.sleep(0.01)\n";
  };
  const std::string script = reader_script(expected) + "print(read(65536, 0))\n" +
                             wait_then_touch(stop, stopped) + "print(read(65536, 12 * 1048576))\n" +
                             wait_then_touch(start, started) +
                             "print(read(65536, 12 * 1048576))\n"
                             "print(read(16 * 1048576, 0))\n";
  tool_test::run_options options;
  options.while_running = [&](pid_t) {
    ASSERT_TRUE(wait_for_file(stop));
    web.stop();
    dir.write("stopped", {});
    ASSERT_TRUE(wait_for_file(start));
    web.start();
    dir.write("started", {});
  };
  const tool_test::tool_result run = tool_test::run_program(
      "/usr/bin/python3", {"-m", "nbd", "-u", server.uri(), "-c", script}, options);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "ok\nEIO\nok\nok\n") << run.err << server.log();
}

}  // namespace
}  // namespace nbd_test
