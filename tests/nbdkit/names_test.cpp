// Names from outside in what the plugin writes: a client's export name and the image
// files' names reach nbdkit's log and the clients escaped (a newline as \n, an escape
// character or a byte that is not UTF-8 as \xHH), so that none of them writes a line of
// its own into the log, drives a terminal, or is an NBD string that is not UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "nbdkit_server.hpp"
#include "test_images.hpp"
#include "tool_runner.hpp"

namespace nbd_test {
namespace {

using tool_test::scratch_dir;

// A name that forges a line of nbdkit's log and turns its terminal red.
const char forged[] = "x\nnbdkit: error: FAKE LINE\x1b[31m";
const char forged_escaped[] = "x\\nnbdkit: error: FAKE LINE\\x1b[31m";

// True when `log` holds the forged line as a line of its own, or an escape character.
bool forges_a_line(const std::string& log) {
  return log.find("\nnbdkit: error: FAKE LINE") != std::string::npos ||
         log.find('\x1b') != std::string::npos;
}

TEST(names, an_export_name_that_is_not_served_is_logged_escaped) {
  const scratch_dir dir;
  const std::string image = write_image(dir, "disk.vhd", fixed_image());
  const nbdkit_server server(dir, {{}, {image}});
  ASSERT_TRUE(server.running());
  const tool_test::tool_result asked = ask_for_export(server, forged);
  EXPECT_EQ(asked.out, "refused ENOENT\n") << asked.err;
  const std::string log = server.log();
  EXPECT_NE(log.find("there is no export '" + std::string(forged_escaped) + "'"), std::string::npos)
      << log;
  EXPECT_FALSE(forges_a_line(log)) << log;
}

// Clients are told each disk's file name as its description: in the list of exports,
// and in the export's own information.
TEST(names, file_names_reach_the_clients_escaped_and_as_utf8) {
  const scratch_dir dir;
  const struct {
    const char* file;
    const char* description;
  } files[] = {
      {"plain.vhd", "plain.vhd"},
      {"two\nlines.vhd", "two\\nlines.vhd"},
      {"latin1 \xe9t\xe9\x1b[31m.vhd", "latin1 \\xe9t\\xe9\\x1b[31m.vhd"},
      {"utf-8 \xc3\xa9t\xc3\xa9.vhd", "utf-8 \xc3\xa9t\xc3\xa9.vhd"},
  };
  std::vector<std::string> images;
  std::string expected;
  for (const auto& file : files) {
    images.push_back(write_image(dir, file.file, fixed_image()));
    expected += std::string(file.description) + "\n";
  }
  // Python decodes each description as UTF-8 and fails on one that is not.
  const std::string script =
      "import nbd, sys\n"
      "h = nbd.NBD()\n"
      "h.set_opt_mode(True)\n"
      "h.connect_uri(sys.argv[1])\n"
      "h.opt_list(lambda name, description: print(description))\n"
      "h.set_full_info(True)\n"
      "h.set_export_name('disk3')\n"
      "h.opt_info()\n"
      "print(h.get_export_description())\n"
      "h.opt_abort()\n";
  const std::string program = dir.write("list.py", tool_test::as_bytes(script));
  const tool_test::tool_result run =
      run_with_nbdkit({}, images, "/usr/bin/python3 " + program + " \"$uri\"");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, expected + files[2].description + "\n");
}

TEST(names, a_file_name_in_a_start_error_is_escaped) {
  const scratch_dir dir;
  const std::string text =
      dir.write(std::string("not a disk") + forged, tool_test::as_bytes("not a disk image\n"));
  const tool_test::tool_result run = run_with_nbdkit({}, {text}, "true");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("not a disk" + std::string(forged_escaped) + "' is left out: "),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(forges_a_line(run.err)) << run.err;
}

}  // namespace
}  // namespace nbd_test
