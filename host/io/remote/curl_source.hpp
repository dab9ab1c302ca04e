// An object on a web server (HTTP or HTTPS), read by range requests through libcurl.
#ifndef ZEL_HOST_IO_REMOTE_CURL_SOURCE_HPP
#define ZEL_HOST_IO_REMOTE_CURL_SOURCE_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/io/remote/range_source.hpp"

namespace zel_host {

struct curl_options {
  // Connections, and so transfers at once. A 1 GiB file read in fetches of 8 MiB, one
  // per connection at a time (bench/compare-web.sh, medians of 5), with 2, 4, 8 and 16
  // connections: 1.56, 0.99, 0.67 and 0.50 s over a link of 20 ms (`curl -o` 0.35 s);
  // 3.58, 2.10, 1.31 and 0.91 s over 50 ms (`curl -o` 0.38 s); 0.26 to 0.33 s with no
  // delay (`curl -o` 0.33 s). The bytes in flight set the pace: 8 connections fetching
  // 32 MiB each took 0.62 s over 50 ms. 16, as a URL stream's read-ahead keeps up to
  // 96 MiB in flight, 12 fetches of 8 MiB.
  static constexpr std::size_t default_lanes = 16;

  std::size_t lanes = default_lanes;
  // A file of certificate authorities (PEM) to check the server's certificate with;
  // empty for the system's store.
  std::string ca_file;
  // Extra request headers, "Name: value" each (an authorization token, say). Their values
  // appear in no message.
  std::vector<std::string> headers;
  // Seconds after which a connection that is not made, or a transfer that has received
  // nothing, fails with ETIMEDOUT; 0 waits for ever. A transfer that makes progress,
  // however slowly, is never cut off: a total time limit would fail large ranges on a
  // slow link.
  unsigned timeout_seconds = 30;
};

// What the server must do, and how it fails when it does not:
// - open() sends one request, a GET of byte 0 alone: the Content-Range of the 206 answer
//   gives the object's size, and the same round trip shows that the server honours
//   ranges and gives the validators (ETag, Last-Modified) that every later fetch sends
//   back. A HEAD would cost the same round trip and not show whether ranges are
//   honoured; URLs signed for GET (object stores' presigned URLs) refuse it. An empty
//   object answers 416 (with "bytes */0", or without a Content-Range) or 200 without a
//   body.
// - Every fetch is one GET of its range with If-Match (the ETag, when a strong one was
//   given) or If-Unmodified-Since (Last-Modified), and must answer 206 with exactly that
//   range of an object of the same size and validators. Otherwise it fails, never handing
//   on other bytes: 200 (the server ignores Range), an error status (EIO, with the
//   status and its text), 412 or other validators or size (ESTALE: the object changed),
//   a body cut short (ECONNRESET), nothing received for the timeout (ETIMEDOUT).
// - Redirects are followed, to http and https only. One to another path of the same
//   server (scheme, host and port) is followed once, by open(); one to another server
//   again on every fetch, so that the extra headers go there only as libcurl allows on
//   a redirect (not an Authorization), never sent there directly.
//
// Threads: one thread of the source drives all transfers (libcurl's multi interface);
// fetch() and open_lane() hand it their transfer and wait. Lanes are HTTP/1.1
// connections, kept open and reused by later fetches (any idle one serves a lane's
// fetch); each lane may be called from one thread at a time, all lanes at once, and
// size() and lanes() from any thread. Memory: a few KiB per lane besides libcurl's
// connections; the bytes go straight into the fetch's buffer.
class curl_source final : public range_source {
 public:
  // Opens `url` (http:// or https://). Throws zel_host::error naming the URL (without a
  // user or password in it) and the reason when the server cannot be reached or refuses
  // the first request.
  static std::unique_ptr<curl_source> open(const std::string& url, const curl_options& options);
  ~curl_source() override;

  std::uint64_t size() const override;
  std::size_t lanes() const override;
  // Makes a new connection for the lane (and its TLS session) with a request of byte 0,
  // checked as any fetch is; called on each lane's thread at once, the connections are
  // made in parallel while the first lane serves.
  std::optional<range_failure> open_lane(std::size_t lane) override;
  std::optional<range_failure> fetch(std::size_t lane, void* buffer, std::uint64_t count,
                                     std::uint64_t offset) override;

  class driver;  // curl_source.cpp

 private:
  explicit curl_source(std::unique_ptr<driver> transfers);
  std::unique_ptr<driver> transfers;
};

// `url` without the user and password that it may hold: https://host/a.vhd for
// https://user:secret@host/a.vhd. For messages.
std::string redacted_url(const std::string& url);

}  // namespace zel_host

#endif  // ZEL_HOST_IO_REMOTE_CURL_SOURCE_HPP
