// The filter over nbdkit's curl plugin, reading images from a real web server (lighttpd
// on loopback): every byte of the disk as qemu-img converts the local file, from few
// HTTP requests.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "filter_setup.hpp"
#include "test_images.hpp"
#include "web_server.hpp"

namespace nbd_test {
namespace {

using tool_test::scratch_dir;

struct served_image {
  const char* name;
  std::function<test::vhd_builder()> builder;
};

// A 40 MiB dynamic image of 512 KiB blocks, every third one allocated: many table
// entries, and blocks that start and end within the cache's pieces.
test::vhd_builder sparse_small_blocks() {
  test::vhd_builder builder = for_qemu(test::vhd_builder::dynamic(40 * test::mib, 512 * 1024));
  for (std::uint32_t block = 0; block < 80; block += 3) builder.fill_block(block);
  return builder;
}

// What lighttpd's access log says of the requests: GETs, the bytes they brought, HEADs.
struct web_log {
  std::uint64_t gets = 0;
  std::uint64_t bytes_got = 0;
  std::uint64_t heads = 0;
};

web_log read_web_log(const std::string& text) {
  web_log log;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // ... "GET /fixed.vhd HTTP/1.1" 206 262145 "-" "-"
    const std::size_t request = line.find('"');
    const std::size_t after = line.find('"', request + 1);
    if (request == std::string::npos || after == std::string::npos) continue;
    const std::string method = line.substr(request + 1, line.find(' ', request) - request - 1);
    std::istringstream answer(line.substr(after + 1));
    int status = 0;
    std::uint64_t bytes = 0;
    answer >> status >> bytes;
    if (method == "GET") {
      ++log.gets;
      log.bytes_got += bytes;
    } else if (method == "HEAD") {
      ++log.heads;
    }
  }
  return log;
}

TEST(curl, every_byte_of_fixed_and_dynamic_images_equals_qemu_imgs_conversion) {
  const served_image cases[] = {
      {"fixed.vhd", fixed_image},
      {"dynamic.vhd", dynamic_image},
      {"small-blocks.vhd", sparse_small_blocks},
  };
  for (const served_image& image : cases) {
    SCOPED_TRACE(image.name);
    const scratch_dir dir;
    const scratch_dir www;
    const std::string path = write_image(www, image.name, image.builder());
    web_server web(dir, www.directory());
    ASSERT_TRUE(web.running());
    const std::vector<std::uint8_t> expected = qemu_raw(dir, path);
    ASSERT_FALSE(expected.empty());
    {
      const nbdkit_server server(dir, {filter_options({"zelvhd"}), {"url=" + web.url(image.name)}},
                                 "curl");
      ASSERT_TRUE(server.running());
      EXPECT_EQ(copied(dir, server.uri()), expected);
    }
    web.stop();  // lighttpd writes its access log out as it stops
    // Each image fits in the filter's read-ahead memory, so that no piece is let go and
    // fetched again: the GETs bring the file's bytes once (the curl plugin asks for one
    // byte more than it reads), in pieces of 256 KiB or more. A cache that did not hold
    // what it fetched would bring them many times over (two reads below per sector of a
    // dynamic image). Besides, the curl plugin asks for the size (HEAD) when it starts
    // and in each of its contexts: the connection's and the filter's 7 more, as nbdcopy
    // makes one connection to a plugin without multi-conn.
    const std::uint64_t file_size = tool_test::read_file(path).size();
    const web_log log = read_web_log(web.access_log());
    EXPECT_LE(log.bytes_got, file_size + log.gets) << web.access_log();
    EXPECT_LE(log.gets, file_size / (256 * 1024) + 3) << web.access_log();
    EXPECT_LE(log.heads, 2u + 7u) << web.access_log();
  }
}

}  // namespace
}  // namespace nbd_test
