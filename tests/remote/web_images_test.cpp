// Images on a real web server, lighttpd on 127.0.0.1, over HTTP and over HTTPS with a
// certificate authority that the test makes: every byte read through the host stream
// equals the file, in small and large reads and from several threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

#include "host/error.hpp"
#include "host/io/remote/url_stream.hpp"
#include "scratch_dir.hpp"
#include "tool_runner.hpp"
#include "vhd_builder.hpp"
#include "web_server.hpp"

namespace {

using testing::HasSubstr;
using zel_host::curl_options;
using zel_host::url_stream;

// A certificate authority, and a certificate for 127.0.0.1 that it signed.
struct test_certificates {
  std::string authority, certificate, private_key;
};

test_certificates make_certificates(const tool_test::scratch_dir& dir) {
  const test_certificates made{dir.path("ca.pem"), dir.path("server.pem"), dir.path("server.key")};
  const std::string extensions = dir.path("server.ext");
  std::ofstream(extensions) << "subjectAltName = IP:127.0.0.1\n";
  const std::vector<std::vector<std::string>> commands = {
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.path("ca.key"), "-out",
       made.authority, "-subj", "/CN=zel test authority", "-days", "2"},
      {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", made.private_key, "-out",
       dir.path("server.csr"), "-subj", "/CN=127.0.0.1"},
      {"x509", "-req", "-in", dir.path("server.csr"), "-CA", made.authority, "-CAkey",
       dir.path("ca.key"), "-CAcreateserial", "-out", made.certificate, "-days", "2", "-extfile",
       extensions},
  };
  for (const auto& arguments : commands) {
    const tool_test::tool_result made_one = tool_test::run_program("openssl", arguments);
    EXPECT_EQ(made_one.exit_code, 0) << made_one.err;
  }
  return made;
}

// The images: fixed, and dynamic with blocks stored out of order and some left out.
std::vector<std::pair<std::string, test::bytes>> images() {
  test::vhd_builder dynamic = test::vhd_builder::dynamic(24 * test::mib);
  for (const std::uint32_t block : {5u, 0u, 3u, 11u}) dynamic.fill_block(block);
  return {{"fixed.vhd", test::vhd_builder::fixed(3 * test::mib)
                            .write(12345, test::counting_bytes(3 * test::mib - 20000, 9))
                            .image()},
          {"dynamic.vhd", dynamic.image()}};
}

// Reads `stream` whole, one after another in sizes from a byte to over a megabyte.
std::vector<std::uint8_t> read_in_mixed_sizes(url_stream& stream) {
  const std::uint64_t sizes[] = {1, 4, 512, 5000, 65536, 3, 1048579, 16384, 300000};
  std::vector<std::uint8_t> all(stream.size());
  stream.set_unit(1);
  std::uint64_t at = 0;
  for (std::size_t turn = 0; at < all.size(); ++turn) {
    const std::uint64_t count = std::min(sizes[turn % std::size(sizes)], all.size() - at);
    if (!stream.read(at, all.data() + at, static_cast<std::uint32_t>(count))) {
      ADD_FAILURE() << "a read of " << count << " bytes at " << at << " failed";
      break;
    }
    at += count;
  }
  return all;
}

// Reads `stream` whole in sectors, a quarter on each of four threads at once.
std::vector<std::uint8_t> read_in_parallel(url_stream& stream) {
  std::vector<std::uint8_t> all(stream.size());
  stream.set_unit(512);
  const std::uint64_t sectors = all.size() / 512;
  std::vector<std::thread> threads;
  for (std::uint64_t part = 0; part < 4; ++part) {
    threads.emplace_back([&, part] {
      for (std::uint64_t sector = sectors * part / 4; sector < sectors * (part + 1) / 4;) {
        const std::uint64_t count =
            std::min<std::uint64_t>(sector % 7 == 0 ? 1 : 300, sectors * (part + 1) / 4 - sector);
        if (!stream.read(sector, all.data() + sector * 512, static_cast<std::uint32_t>(count))) {
          ADD_FAILURE() << "a read of " << count << " sectors at " << sector << " failed";
          return;
        }
        sector += count;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return all;
}

void expect_images_read_whole(const nbd_test::web_server& server, const tool_test::scratch_dir& dir,
                              const curl_options& options) {
  for (const auto& [name, image] : images()) {
    SCOPED_TRACE(name);
    ASSERT_EQ(tool_test::read_file(dir.path("served/" + name)), image);
    const auto stream = url_stream::open(server.url(name), options);
    ASSERT_EQ(stream->size(), image.size());
    EXPECT_TRUE(read_in_mixed_sizes(*stream) == image);
    EXPECT_TRUE(read_in_parallel(*stream) == image);
  }
}

void write_images(const tool_test::scratch_dir& dir) {
  ::mkdir(dir.path("served").c_str(), 0755);
  for (const auto& [name, image] : images()) dir.write("served/" + name, image);
}

TEST(WebImages, EveryByteOverHttp) {
  const tool_test::scratch_dir dir;
  write_images(dir);
  const nbd_test::web_server server(dir, dir.path("served"));
  ASSERT_TRUE(server.running());
  expect_images_read_whole(server, dir, curl_options{});

  // lighttpd answers a range of an empty file with 200 and no body.
  dir.write("served/empty", {});
  const auto empty = url_stream::open(server.url("empty"), curl_options{});
  EXPECT_EQ(empty->size(), 0u);
}

TEST(WebImages, EveryByteOverHttpsWithTheCaGiven) {
  const tool_test::scratch_dir dir;
  write_images(dir);
  const test_certificates certificates = make_certificates(dir);
  const nbd_test::web_server server(dir, dir.path("served"),
                                    {certificates.certificate, certificates.private_key});
  ASSERT_TRUE(server.running());
  curl_options options;
  options.ca_file = certificates.authority;
  expect_images_read_whole(server, dir, options);

  // The system's store does not know the test's authority: the server is refused.
  try {
    url_stream::open(server.url("fixed.vhd"), curl_options{});
    ADD_FAILURE() << "a server with an unknown certificate authority was read";
  } catch (const zel_host::error& refused) {
    EXPECT_THAT(refused.what(), HasSubstr("cannot read '" + server.url("fixed.vhd") + "': "));
    EXPECT_THAT(refused.what(), HasSubstr("certificate"));
  }
}

}  // namespace
