// The web source against a server of the tests' own: the bytes of every range, kept
// connections, the headers it sends, and each way a server can fail it.
#include "host/io/remote/curl_source.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "fault_server.hpp"
#include "host/error.hpp"

namespace {

using remote_test::fault;
using remote_test::fault_server;
using testing::HasSubstr;
using testing::Not;
using zel_host::curl_options;
using zel_host::curl_source;
using zel_host::range_failure;

// Bytes that differ at every offset within a few hundred: a range one byte off shows.
std::vector<std::uint8_t> sample_object(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t index = 0; index < size; ++index) {
    bytes[index] = static_cast<std::uint8_t>(index * 7 + index / 251);
  }
  return bytes;
}

curl_options with_lanes(std::size_t lanes, unsigned timeout = 10) {
  curl_options options;
  options.lanes = lanes;
  options.timeout_seconds = timeout;
  return options;
}

// The failure's words, or "" for none.
std::string words(const std::optional<range_failure>& failed) {
  return failed ? "errno " + std::to_string(failed->error_number) + ": " + failed->reason : "";
}

std::string open_failure(const std::string& url, const curl_options& options) {
  try {
    curl_source::open(url, options);
  } catch (const zel_host::error& failed) {
    return failed.what();
  }
  return "";
}

constexpr std::size_t object_size = 100003;

TEST(CurlSource, EveryRangeIsTheObjectsBytes) {
  const std::vector<std::uint8_t> object = sample_object(object_size);
  fault_server server(object);
  const auto source = curl_source::open(server.url(), with_lanes(3));
  ASSERT_EQ(source->size(), object_size);
  ASSERT_EQ(source->lanes(), 3u);
  struct range {
    std::uint64_t offset, count;
  };
  const range cases[] = {
      {0, 1}, {0, object_size}, {object_size - 1, 1}, {4095, 8193}, {1000, 1}, {65536, 34467},
  };
  std::size_t lane = 0;
  for (const range& wanted : cases) {
    SCOPED_TRACE(std::to_string(wanted.offset) + "+" + std::to_string(wanted.count));
    std::vector<std::uint8_t> got(wanted.count, 0xEE);
    const auto failed = source->fetch(lane++ % 3, got.data(), wanted.count, wanted.offset);
    ASSERT_EQ(words(failed), "");
    EXPECT_TRUE(std::equal(got.begin(), got.end(), object.begin() + wanted.offset));
  }
}

TEST(CurlSource, RefusesRangesItCannotServe) {
  fault_server server(sample_object(object_size));
  const auto source = curl_source::open(server.url(), with_lanes(2));
  std::uint8_t byte = 0;
  EXPECT_EQ(source->fetch(0, &byte, 0, object_size), std::nullopt);  // nothing to fetch
  const std::size_t requests = server.requests();
  struct range {
    std::size_t lane;
    std::uint64_t offset, count;
  };
  const range cases[] = {{0, object_size, 1}, {0, 5, object_size}, {0, ~0ull, 2}, {2, 0, 1}};
  for (const range& wanted : cases) {
    EXPECT_EQ(source->fetch(wanted.lane, &byte, wanted.count, wanted.offset)->error_number, EINVAL);
  }
  EXPECT_EQ(server.requests(), requests);
}

// Many fetches on few lanes, from a thread per lane at once: each lane keeps its
// connection, and the bytes land in the right buffers.
TEST(CurlSource, LanesFetchAtOnceOnConnectionsKeptOpen) {
  const std::vector<std::uint8_t> object = sample_object(object_size);
  fault_server server(object);
  constexpr std::size_t lanes = 4;
  const auto source = curl_source::open(server.url(), with_lanes(lanes));
  std::vector<std::string> failures(lanes);
  std::vector<std::thread> threads;
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    threads.emplace_back([&, lane] {
      for (std::uint64_t round = 0; round < 10; ++round) {
        const std::uint64_t offset = (lane * 10 + round) * 2477;
        std::vector<std::uint8_t> got(2477);
        const auto failed = source->fetch(lane, got.data(), got.size(), offset);
        if (failed) failures[lane] = words(failed);
        if (!std::equal(got.begin(), got.end(), object.begin() + offset)) {
          failures[lane] += " wrong bytes at " + std::to_string(offset);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<std::string>(lanes));
  EXPECT_EQ(server.requests(), 1 + lanes * 10);
  EXPECT_LE(server.connections(), lanes);
}

// Each lane opened on a thread of its own, all at once, as the read-ahead engine opens
// them: a connection each, which the fetches then keep using.
TEST(CurlSource, OpenLaneMakesAConnectionPerLane) {
  const std::vector<std::uint8_t> object = sample_object(object_size);
  fault_server server(object);
  constexpr std::size_t lanes = 5;
  const auto source = curl_source::open(server.url(), with_lanes(lanes));
  EXPECT_EQ(server.connections(), 1u);
  std::vector<std::string> failures(lanes);
  std::vector<std::thread> openers;
  for (std::size_t lane = 1; lane < lanes; ++lane) {
    openers.emplace_back([&, lane] { failures[lane] = words(source->open_lane(lane)); });
  }
  for (std::thread& opener : openers) opener.join();
  EXPECT_EQ(failures, std::vector<std::string>(lanes));
  EXPECT_EQ(server.connections(), lanes);
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    std::vector<std::uint8_t> got(100);
    ASSERT_EQ(words(source->fetch(lane, got.data(), got.size(), lane * 100)), "");
    EXPECT_TRUE(std::equal(got.begin(), got.end(), object.begin() + lane * 100));
  }
  EXPECT_EQ(server.connections(), lanes);

  // A lane whose opening fails says why.
  server.misbehave(fault::error_500, 0);
  EXPECT_EQ(words(source->open_lane(2)), "errno 5: the server answered 500 Internal Server Error");
}

// The first request asks for byte 0 alone; every later one for its range, on the
// object as first seen, with the caller's headers on each.
TEST(CurlSource, SendsTheRangeThePreconditionAndTheCallersHeaders) {
  fault_server server(sample_object(object_size));
  curl_options options = with_lanes(1);
  options.headers = {"Authorization: Bearer not-a-real-token", "X-Extra: 1"};
  const auto source = curl_source::open(server.url(), options);
  std::vector<std::uint8_t> got(10);
  ASSERT_EQ(words(source->fetch(0, got.data(), 10, 20)), "");
  const std::vector<std::string> heads = server.request_heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_THAT(heads[0], HasSubstr("GET /object HTTP/1.1\r\n"));
  EXPECT_THAT(heads[0], HasSubstr("\r\nRange: bytes=0-0\r\n"));
  EXPECT_THAT(heads[0], Not(HasSubstr("If-Match")));
  EXPECT_THAT(heads[1], HasSubstr("\r\nRange: bytes=20-29\r\n"));
  EXPECT_THAT(heads[1], HasSubstr("\r\nIf-Match: \"first\"\r\n"));
  for (const std::string& head : heads) {
    EXPECT_THAT(head, HasSubstr("\r\nAuthorization: Bearer not-a-real-token\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nX-Extra: 1\r\n"));
  }
}

// Each fault, at the first request (open() throws) or at a fetch (it fails with the
// errno and words); the fetch after the server recovers gets the right bytes, so a
// failure leaves nothing behind in its lane.
TEST(CurlSource, RefusesEachFaultWithItsReason) {
  struct fault_case {
    const char* name;
    fault what;
    std::size_t from;  // 0: the first request, open()'s
    int error_number;  // the fetch's; unused when open() fails
    const char* reason;
  };
  const fault_case cases[] = {
      {"500 at open", fault::error_500, 0, 0, "the server answered 500 Internal Server Error"},
      {"500", fault::error_500, 1, EIO, "the server answered 500 Internal Server Error"},
      {"range ignored at open", fault::ignore_range, 0, 0, "ignores range requests"},
      {"range ignored", fault::ignore_range, 1, EIO,
       "ignores range requests: it answered 200 with the whole object"},
      {"wrong range", fault::wrong_range, 1, EIO,
       "the server sent bytes 101-5100 when asked for bytes 100-5099"},
      {"early close", fault::early_close, 1, ECONNRESET,
       "the server closed the connection after 2500 of 5000 bytes"},
      {"changed, 412", fault::changed, 1, ESTALE,
       "the object changed while it was read (the server answered 412 Precondition Failed)"},
      {"changed, ETag", fault::changed_silently, 1, ESTALE,
       "the object changed while it was read: its ETag is now \"second\", not \"first\""},
      {"changed, Last-Modified", fault::touched_silently, 1, ESTALE,
       "it was last modified Mon, 04 Jan 2027 00:00:05 GMT, not Mon, 04 Jan 2027 00:00:00 GMT"},
      {"stall at open", fault::stall, 0, 0, "no answer from the server within 1 s"},
      {"stall", fault::stall, 1, ETIMEDOUT, "no answer from the server within 1 s"},
  };
  const std::vector<std::uint8_t> object = sample_object(object_size);
  for (const fault_case& test : cases) {
    SCOPED_TRACE(test.name);
    fault_server server(object);
    server.misbehave(test.what, test.from);
    if (test.from == 0) {
      const std::string message = open_failure(server.url(), with_lanes(1, 1));
      EXPECT_THAT(message, HasSubstr("cannot read '" + server.url() + "': "));
      EXPECT_THAT(message, HasSubstr(test.reason));
      continue;
    }
    const auto source = curl_source::open(server.url(), with_lanes(1, 1));
    std::vector<std::uint8_t> got(5000);
    const auto failed = source->fetch(0, got.data(), got.size(), 100);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error_number, test.error_number);
    EXPECT_THAT(failed->reason, HasSubstr(test.reason));
    server.misbehave(fault::none, 0);
    ASSERT_EQ(words(source->fetch(0, got.data(), got.size(), 100)), "");
    EXPECT_TRUE(std::equal(got.begin(), got.end(), object.begin() + 100));
  }
}

// The timeout is for a transfer that stalls: one that goes on slowly, taking longer in
// all than the timeout, is not cut off.
TEST(CurlSource, ASlowTransferOutlastsTheTimeout) {
  const std::vector<std::uint8_t> object = sample_object(object_size);
  fault_server server(object);
  const auto source = curl_source::open(server.url(), with_lanes(1, 1));
  server.misbehave(fault::trickle, 1);
  std::vector<std::uint8_t> got(object_size);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(words(source->fetch(0, got.data(), got.size(), 0)), "");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(got, object);
}

TEST(CurlSource, FollowsRedirectsToTheWebOnly) {
  const std::vector<std::uint8_t> object = sample_object(object_size);
  fault_server server(object);
  const auto source = curl_source::open(server.url("moved"), with_lanes(1));
  std::vector<std::uint8_t> got(300);
  ASSERT_EQ(words(source->fetch(0, got.data(), got.size(), 7)), "");
  EXPECT_TRUE(std::equal(got.begin(), got.end(), object.begin() + 7));
  // Within the server, the redirect is followed once: the fetch goes to its target.
  const std::vector<std::string> heads = server.request_heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_THAT(heads[0], HasSubstr("GET /moved "));
  EXPECT_THAT(heads[1], HasSubstr("GET /object "));
  EXPECT_THAT(heads[2], HasSubstr("GET /object "));

  // To another server, on every fetch.
  fault_server other(object);
  other.redirect_to(server.url());
  const auto elsewhere = curl_source::open(other.url("moved"), with_lanes(1));
  ASSERT_EQ(words(elsewhere->fetch(0, got.data(), got.size(), 7)), "");
  EXPECT_TRUE(std::equal(got.begin(), got.end(), object.begin() + 7));
  EXPECT_EQ(other.requests(), 2u);

  for (const char* elsewhere : {"file:///etc/hostname", "ftp://127.0.0.1/object"}) {
    server.redirect_to(elsewhere);
    EXPECT_THAT(open_failure(server.url("moved"), with_lanes(1)),
                HasSubstr("cannot read '" + server.url("moved") + "': "))
        << elsewhere;
  }
  EXPECT_THAT(open_failure(server.url("missing"), with_lanes(1)),
              HasSubstr("the server answered 404 Not Found"));
}

TEST(CurlSource, ReadsAnEmptyObject) {
  fault_server server({});
  const auto source = curl_source::open(server.url(), with_lanes(2));
  EXPECT_EQ(source->size(), 0u);
  EXPECT_EQ(source->open_lane(1), std::nullopt);
  std::uint8_t byte = 0;
  EXPECT_EQ(source->fetch(1, &byte, 0, 0), std::nullopt);
  EXPECT_EQ(source->fetch(0, &byte, 1, 0)->error_number, EINVAL);
}

TEST(CurlSource, RefusesWhatItCannotOpen) {
  std::string closed_port_url;
  {
    fault_server gone({});
    closed_port_url = gone.url();
  }
  struct open_case {
    std::string url;
    std::vector<std::string> headers;
    std::string message;
    std::string never;  // a part of the input that no message may show
  };
  const open_case cases[] = {
      {"ftp://127.0.0.1/a.vhd", {}, "only http:// and https:// URLs are read", ""},
      {"a.vhd", {}, "only http:// and https:// URLs are read", ""},
      {"https://user:pa55word@127.0.0.1:1/a.vhd", {}, "'https://127.0.0.1:1/a.vhd'", "pa55word"},
      {closed_port_url, {}, "cannot read '" + closed_port_url + "': ", ""},
      {closed_port_url, {"Authorization Bearer s3cret"}, "is not of the form 'Name: value'", ""},
      {closed_port_url,
       {"X-Token: s3cret\r\nX-Other: injected"},
       "the header 'X-Token' is not",
       "s3cret"},
  };
  for (const open_case& test : cases) {
    SCOPED_TRACE(test.url);
    curl_options options = with_lanes(1, 2);
    options.headers = test.headers;
    const std::string message = open_failure(test.url, options);
    EXPECT_THAT(message, HasSubstr(test.message));
    if (!test.never.empty()) {
      EXPECT_THAT(message, Not(HasSubstr(test.never)));
    }
  }
}

TEST(RedactedUrl, LeavesOutTheUserAndPassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:secret@host/a.vhd", "https://host/a.vhd"},
      {"http://user@host:8080/a.vhd?x=1", "http://host:8080/a.vhd?x=1"},
      {"https://host/path@with/at", "https://host/path@with/at"},
      {"https://host?q=a@b", "https://host?q=a@b"},
      {"https://u:p@host", "https://host"},
      {"https://host/a.vhd", "https://host/a.vhd"},
      {"not a url", "not a url"},
  };
  for (const auto& [url, shown] : cases) {
    EXPECT_EQ(zel_host::redacted_url(url), shown) << url;
  }
}

}  // namespace
