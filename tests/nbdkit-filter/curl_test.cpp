// The filter over nbdkit's curl plugin, reading images from a real web server (lighttpd
// on loopback): every byte of the disk as qemu-img converts the local file, from few
// HTTP requests.
#include <gtest/gtest.h>

#include <functional>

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
// entries, blocks on both sides of the cache's 2 MiB boundaries.
test::vhd_builder sparse_small_blocks() {
  test::vhd_builder builder = for_qemu(test::vhd_builder::dynamic(40 * test::mib, 512 * 1024));
  for (std::uint32_t block = 0; block < 80; block += 3) builder.fill_block(block);
  return builder;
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
    // A GET fetches one 2 MiB block of the file, and each image fits in the filter's
    // cache of 8 such blocks, so that none is let go and fetched again: one GET per block
    // at most. A cache that did not hold what it fetched would make thousands (two reads
    // below per sector of a dynamic image). Besides, the curl plugin asks for the size
    // (HEAD) once in each of its contexts: the connection's and the filter's 3 readahead
    // contexts, as nbdcopy makes one connection to a plugin without multi-conn.
    const std::uint64_t file_blocks =
        (tool_test::read_file(path).size() + 2 * test::mib - 1) / (2 * test::mib);
    EXPECT_LE(web.requests(), file_blocks + 4) << web.access_log();
  }
}

}  // namespace
}  // namespace nbd_test
