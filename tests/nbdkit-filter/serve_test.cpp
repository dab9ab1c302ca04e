// What the filter tells the client about the disk it serves: block status from what the
// image stores, a read-only disk, and multiple connections only where the plugin below
// allows them.
#include <gtest/gtest.h>

#include "filter_setup.hpp"
#include "test_images.hpp"
#include "tool_runner.hpp"
#include "web_server.hpp"

namespace nbd_test {
namespace {

using tool_test::scratch_dir;

TEST(serve, block_status_tells_the_unstored_blocks_as_holes_and_every_stored_one_as_data) {
  struct map_case {
    const char* name;
    test::vhd_builder builder;
    std::string map;  // nbdinfo --map: offset, length, type, description
  };
  const std::string mib2 = std::to_string(2 * test::mib);
  const map_case cases[] = {
      // Blocks 0, 2 and 5 hold data, 3 is stored and all zeros, 1 and 4 are not stored.
      {"dynamic", dynamic_image(),
       "0 2097152 0 data\n2097152 2097152 3 hole,zero\n4194304 4194304 0 data\n"
       "8388608 2097152 3 hole,zero\n10485760 2097152 0 data\n"},
      // A fixed image stores every byte, zeros too.
      {"fixed of zeros", for_qemu(test::vhd_builder::fixed(3 * test::mib)), "0 3145728 0 data\n"},
  };
  for (const map_case& image : cases) {
    SCOPED_TRACE(image.name);
    const scratch_dir dir;
    const std::string path = write_image(dir, "disk.vhd", image.builder);
    const nbdkit_server server(dir, {filter_options({"zelvhd"}), {path}}, "file");
    ASSERT_TRUE(server.running());
    const tool_test::tool_result map = tool_test::run_program("nbdinfo", {"--map", server.uri()});
    ASSERT_EQ(map.exit_code, 0) << map.err;
    // nbdinfo aligns its columns; the words are what matters.
    const tool_test::tool_result words = tool_test::run_program(
        "/bin/sh", {"-c", "printf '%s' \"$1\" | tr -s ' ' | sed 's/^ //'", "sh", map.out});
    EXPECT_EQ(words.out, image.map);
  }
}

TEST(serve, writes_trims_and_zeroing_are_refused) {
  const scratch_dir dir;
  const std::string path = write_image(dir, "disk.vhd", dynamic_image());
  const nbdkit_server server(dir, {filter_options({"zelvhd"}), {path}}, "file");
  ASSERT_TRUE(server.running());
  const std::string script =
      "print(h.is_read_only(), h.can_trim(), h.can_zero())\n"
      // Without strict mode libnbd sends what the server did not offer, so that the
      // server's refusal is seen, not libnbd's.
      "h.set_strict_mode(0)\n"
      "for request in (lambda: h.pwrite(b'x' * 512, 0), lambda: h.trim(512, 0),\n"
      "                lambda: h.zero(512, 0)):\n"
      "    try:\n"
      "        request()\n"
      "        print('done')\n"
      "    except nbd.Error as failure:\n"
      "        print(failure.errno)\n";
  const tool_test::tool_result run =
      tool_test::run_program("/usr/bin/python3", {"-m", "nbd", "-u", server.uri(), "-c", script});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "True False False\nEPERM\nEPERM\nEPERM\n") << run.err;
  const std::vector<std::uint8_t> image = tool_test::read_file(path);
  EXPECT_EQ(image, dynamic_image().image());  // untouched
}

TEST(serve, several_connections_only_where_the_plugin_below_allows_them) {
  const scratch_dir dir;
  const scratch_dir www;
  const std::string path = write_image(www, "disk.vhd", dynamic_image());
  const web_server web(dir, www.directory());
  ASSERT_TRUE(web.running());
  struct below_case {
    const char* plugin;
    std::string argument;
    const char* multi_conn;  // as nbdinfo says it
  };
  for (const below_case& below : {below_case{"file", path, "true"},
                                  below_case{"curl", "url=" + web.url("disk.vhd"), "false"}}) {
    SCOPED_TRACE(below.plugin);
    const nbdkit_server server(dir, {filter_options({"zelvhd"}), {below.argument}}, below.plugin);
    ASSERT_TRUE(server.running());
    const tool_test::tool_result info = tool_test::run_program("nbdinfo", {server.uri()});
    EXPECT_NE(info.out.find(std::string("can_multi_conn: ") + below.multi_conn), std::string::npos)
        << info.out;
  }
}

}  // namespace
}  // namespace nbd_test
