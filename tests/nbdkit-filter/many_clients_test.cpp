// Many connections at once through the filter: each connection opens its image with the
// module while the others read theirs, so opening, making streams for new requests and
// reading all overlap. Every client must get every byte right.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter_setup.hpp"
#include "test_images.hpp"
#include "tool_runner.hpp"

namespace nbd_test {
namespace {

using tool_test::read_file;
using tool_test::scratch_dir;

// A byte pattern that does not repeat within a block, so that a piece read from the
// wrong place shows.
test::vhd_builder patterned_fixed_image() {
  test::bytes data(8 * test::mib);
  for (std::size_t at = 0; at < data.size(); ++at) data[at] = test::pattern_byte(3, at);
  return for_qemu(test::vhd_builder::fixed(data.size()).write(0, data));
}

TEST(many_clients, every_client_of_many_connections_at_once_reads_every_byte) {
  const struct {
    const char* name;
    test::vhd_builder builder;
  } cases[] = {
      {"dynamic", busy_image(24)},
      {"fixed", patterned_fixed_image()},
  };
  for (const auto& image : cases) {
    SCOPED_TRACE(image.name);
    const scratch_dir dir;
    const std::string path = write_image(dir, "disk.vhd", image.builder);
    const nbdkit_server server(dir, {filter_options({"zelvhd"}), {path}}, "file");
    ASSERT_TRUE(server.running());
    const std::string size = std::to_string(image.builder.disk_size());
    // Four copies of four connections each, one of them asking for block status, and as
    // many clients that only connect, ask the size and go, all started together.
    std::vector<std::vector<std::string>> clients;
    for (int copy = 0; copy < 4; ++copy) {
      std::vector<std::string> command{"nbdcopy", "--connections=4", "--requests=16"};
      if (copy != 0) command.push_back("--no-extents");
      command.push_back(server.uri());
      command.push_back(dir.path(std::to_string(copy) + ".raw"));
      clients.push_back(command);
    }
    for (int client = 0; client < 8; ++client) {
      clients.push_back({"nbdinfo", "--size", server.uri()});
    }
    const std::vector<tool_test::tool_result> results = tool_test::run_programs_at_once(clients);
    for (std::size_t client = 0; client < clients.size(); ++client) {
      SCOPED_TRACE("client " + std::to_string(client) + " (" + clients[client][0] + ")");
      ASSERT_EQ(results[client].exit_code, 0) << results[client].err;
      if (client < 4) {
        EXPECT_EQ(read_file(dir.path(std::to_string(client) + ".raw")), image.builder.disk());
      } else {
        EXPECT_EQ(results[client].out, size + "\n");
      }
    }
    EXPECT_EQ(server.log().find("error"), std::string::npos) << server.log();
  }
}

}  // namespace
}  // namespace nbd_test
