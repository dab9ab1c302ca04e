// The host stream over a web source: reads in every unit and size, and failures
// recorded with the URL (without its password) and the server's words.
#include "host/io/remote/url_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "fault_server.hpp"
#include "host/session/named_sources.hpp"

namespace {

using remote_test::fault;
using remote_test::fault_server;
using testing::HasSubstr;
using zel_host::curl_options;
using zel_host::url_stream;

std::vector<std::uint8_t> sample_object(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t index = 0; index < size; ++index) {
    bytes[index] = static_cast<std::uint8_t>(index * 13 + index / 509);
  }
  return bytes;
}

curl_options quick() {
  curl_options options;
  options.lanes = 2;
  options.timeout_seconds = 5;
  return options;
}

constexpr std::size_t object_size = 300 * 1024 + 512;

TEST(UrlStream, ReadsInUnitsAndSizesAsAFileStreamDoes) {
  const std::vector<std::uint8_t> object = sample_object(object_size);
  fault_server server(object);
  const auto stream = url_stream::open(server.url(), quick());
  EXPECT_EQ(stream->size(), object_size);
  EXPECT_EQ(std::string(stream->origin()), server.url());
  struct read_case {
    std::uint32_t unit;
    std::uint64_t position;
    std::uint32_t count;
    bool served;
  };
  const read_case cases[] = {
      {1, 0, 4, true},                        // a window's first bytes
      {1, 70000, 4, true},                    // another window
      {1, 65534, 4, true},                    // across two windows' worth
      {512, 1, 1, true},                      // a sector
      {512, 10, 300, true},                   // a large read, past the windows
      {1, object_size - 1, 1, true},          // the last byte
      {512, object_size / 512 - 1, 1, true},  // the last sector
      {1, 0, static_cast<std::uint32_t>(object_size), true},
      {1, object_size, 1, false},  // past the end
      {512, object_size / 512, 1, false},
      {1, 0, 0, true},
  };
  for (const read_case& test : cases) {
    SCOPED_TRACE(std::to_string(test.unit) + ":" + std::to_string(test.position) + "+" +
                 std::to_string(test.count));
    stream->set_unit(test.unit);
    std::vector<std::uint8_t> got(std::uint64_t{test.count} * test.unit + 1, 0xEE);
    ASSERT_EQ(stream->read(test.position, got.data(), test.count), test.served);
    if (!test.served) continue;
    const std::uint64_t start = test.position * test.unit;
    EXPECT_TRUE(std::equal(got.begin(), got.end() - 1, object.begin() + start));
    EXPECT_EQ(got.back(), 0xEE);  // nothing written past the range
  }
}

// A failed fetch: false, and the calling thread's last failure and the log say where,
// with which errno and why, naming the URL without the password it was given with.
TEST(UrlStream, RecordsFailuresWithTheServersWords) {
  struct failure_case {
    const char* name;
    fault what;
    std::uint64_t position;
    std::uint32_t count;
    std::uint64_t failed_at;  // a small read fails where its window would have begun
    int error_number;
    const char* reason;
  };
  const failure_case cases[] = {
      {"small read, 500", fault::error_500, 5000, 4, 4096, EIO,
       "the server answered 500 Internal Server Error"},
      {"large read, 500", fault::error_500, 5000, 100000, 5000, EIO,
       "the server answered 500 Internal Server Error"},
      {"large read, cut short", fault::early_close, 1, 200000, 1, ECONNRESET,
       "the server closed the connection after "},
      {"changed", fault::changed, 0, 16384, 0, ESTALE, "the object changed while it was read"},
  };
  const std::vector<std::uint8_t> object = sample_object(object_size);
  for (const failure_case& test : cases) {
    SCOPED_TRACE(test.name);
    fault_server server(object);
    const std::string plain = server.url();
    const std::string with_password =
        "http://reader:pa55word@" + plain.substr(std::string("http://").size());
    zel_host::read_failure_log log;
    const auto stream = url_stream::open(with_password, quick(), &log);
    EXPECT_EQ(std::string(stream->origin()), plain);
    server.misbehave(test.what, 1);
    zel_host::forget_read_failure();
    std::vector<std::uint8_t> got(test.count);
    ASSERT_FALSE(stream->read(test.position, got.data(), test.count));
    const auto failed = zel_host::last_read_failure();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->path, plain);
    EXPECT_EQ(failed->offset, test.failed_at);
    EXPECT_EQ(failed->error_number, test.error_number);
    EXPECT_THAT(zel_host::describe(*failed),
                HasSubstr("reading '" + plain + "' failed at byte " +
                          std::to_string(test.failed_at) + ": " + test.reason));
    const auto logged = log.failure_of(plain);
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->detail, failed->detail);
  }
}

// A host opens an image once for the module and again for a look of its own: the
// streams of one URL's source share its connections and what they fetched.
TEST(UrlStream, StreamsOfOneNamedSourceShareConnectionsAndBytes) {
  const std::vector<std::uint8_t> object = sample_object(object_size);
  fault_server server(object);
  // One lane: no connection opens later, in the background, to blur the count.
  curl_options one_lane = quick();
  one_lane.lanes = 1;
  const std::vector<zel_host::image_source> sources =
      zel_host::named_sources({server.url()}, one_lane);
  ASSERT_EQ(sources.size(), 1u);
  std::vector<std::uint8_t> got(object_size);
  const auto first = sources[0].open(nullptr);
  ASSERT_TRUE(first->read(0, got.data(), object_size));
  EXPECT_TRUE(got == object);
  const std::size_t requests = server.requests();
  const std::size_t connections = server.connections();

  const auto second = sources[0].open(nullptr);
  std::fill(got.begin(), got.end(), 0);
  ASSERT_TRUE(second->read(0, got.data(), object_size));
  EXPECT_TRUE(got == object);
  EXPECT_EQ(std::string(second->origin()), server.url());
  EXPECT_EQ(server.requests(), requests);
  EXPECT_EQ(server.connections(), connections);
}

}  // namespace
