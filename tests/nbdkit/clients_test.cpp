// Many requests at once: nbdcopy with several connections and many requests in flight,
// several clients at once, and clients over loopback TCP with TLS, where only those that
// hold the pre-shared key are served.
#include <gtest/gtest.h>

#include "nbdkit_server.hpp"
#include "test_images.hpp"

namespace nbd_test {
namespace {

using tool_test::read_file;
using tool_test::scratch_dir;

class many_requests : public testing::Test {
 protected:
  scratch_dir dir;
  const test::vhd_builder builder = busy_image(32);
  const std::string image = write_image(dir, "busy.vhd", builder);
};

// --no-extents makes nbdcopy read the zero runs too, so every byte goes through a read.
TEST_F(many_requests, nbdcopy_with_4_connections_and_64_requests_in_flight) {
  const tool_test::tool_result run =
      run_with_nbdkit({}, {image},
                      "nbdcopy --no-extents --connections=4 --requests=64 --request-size=65536 "
                      "\"$uri\" " +
                          dir.path("copy.raw"));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(read_file(dir.path("copy.raw")), builder.disk());
}

TEST_F(many_requests, several_clients_at_once) {
  const nbdkit_server server(dir, {{}, {image}});
  ASSERT_TRUE(server.running());
  const std::vector<std::vector<std::string>> clients = {
      {"nbdcopy", "--no-extents", "--request-size=131072", server.uri(), dir.path("0.raw")},
      {"nbdcopy", "--connections=2", "--requests=16", server.uri(), dir.path("1.raw")},
      {"nbdcopy", "--no-extents", "--connections=1", "--request-size=4096", server.uri(),
       dir.path("2.raw")},
      {"qemu-img", "convert", "-f", "raw", "-m", "8", server.uri(), dir.path("3.raw")},
      {"nbdcopy", "--no-extents", server.uri("disk1"), dir.path("4.raw")},
  };
  const std::vector<tool_test::tool_result> results = tool_test::run_programs_at_once(clients);
  for (std::size_t client = 0; client < clients.size(); ++client) {
    EXPECT_EQ(results[client].exit_code, 0) << clients[client][0] << ": " << results[client].err;
    EXPECT_EQ(read_file(dir.path(std::to_string(client) + ".raw")), builder.disk())
        << "client " << client << " (" << clients[client][0] << ")";
  }
}

// nbdkit's PSK file: one "username:key" line, the key in hex.
class tls_psk : public testing::Test {
 protected:
  scratch_dir dir;
  const std::string image = write_image(dir, "fixed.vhd", fixed_image());
  const std::string keys = dir.write(
      "keys.psk", tool_test::as_bytes("alice:4d4f5245205345435245545320544f2053484152\n"));
  const std::string wrong_keys = dir.write(
      "wrong.psk", tool_test::as_bytes("alice:0123456789abcdef0123456789abcdef01234567\n"));
  const nbdkit_server server{dir, {{"--tls=require", "--tls-psk=" + keys}, {image}, true}};

  std::string tls_uri(const std::string& query) const {
    return "nbds://alice@127.0.0.1:" + std::to_string(server.port()) + "/" + query;
  }
};

TEST_F(tls_psk, a_client_with_the_key_copies_the_disk) {
  ASSERT_TRUE(server.running());
  const tool_test::tool_result copy =
      tool_test::run_program("nbdcopy", {tls_uri("?tls-psk-file=" + keys), dir.path("copy.raw")});
  ASSERT_EQ(copy.exit_code, 0) << copy.err;
  EXPECT_EQ(read_file(dir.path("copy.raw")), fixed_image().disk());
}

TEST_F(tls_psk, clients_without_the_key_are_refused) {
  ASSERT_TRUE(server.running());
  const std::pair<const char*, std::string> clients[] = {
      {"no TLS", server.uri()},
      {"TLS without a key", tls_uri("")},
      {"TLS with another key", tls_uri("?tls-psk-file=" + wrong_keys)},
  };
  for (const auto& [what, uri] : clients) {
    const tool_test::tool_result run = tool_test::run_program("nbdinfo", {"--size", uri});
    EXPECT_NE(run.exit_code, 0) << what << " was served";
    EXPECT_EQ(run.out, "") << what;
  }
  // The same server still serves the client that has the key.
  const tool_test::tool_result size =
      tool_test::run_program("nbdinfo", {"--size", tls_uri("?tls-psk-file=" + keys)});
  EXPECT_EQ(size.out, std::to_string(fixed_image().disk_size()) + "\n") << size.err;
}

}  // namespace
}  // namespace nbd_test
