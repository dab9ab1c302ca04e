// The backend of the read-ahead engine: the bytes of one object far away, fetched by
// byte ranges, several at once.
#ifndef ZEL_HOST_IO_REMOTE_RANGE_SOURCE_HPP
#define ZEL_HOST_IO_REMOTE_RANGE_SOURCE_HPP

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zel_host {

// The bytes of one object that lies far away (an export of the plugin below an nbdkit
// filter, an object on a web server), fetched by byte ranges, several at once.
// Failures: a fetch answers a range_failure (errno > 0, plus words) or none.
struct range_failure {
  int error_number = EIO;  // what a read of it answers: EIO, ETIMEDOUT, ECONNRESET, ESTALE...
  std::string reason;      // words: "the server answered 500 Internal Server Error", ...
};

class range_source {
 public:
  virtual ~range_source() = default;
  virtual std::uint64_t size() const = 0;
  // How many fetches may run at once (nbdkit contexts, HTTP connections). At least 1.
  virtual std::size_t lanes() const = 0;
  // Opens the lanes beyond the first in the background, in parallel; fetches on a lane
  // not yet open wait for it or use another (the source decides). May be a no-op.
  virtual void open_lanes() {}
  // Fetches [offset, offset + count) into buffer on lane `lane` (0 <= lane < lanes()),
  // called from one thread per lane at a time; answers nullopt on success.
  virtual std::optional<range_failure> fetch(std::size_t lane, void* buffer, std::uint64_t count,
                                             std::uint64_t offset) = 0;
};

}  // namespace zel_host

#endif  // ZEL_HOST_IO_REMOTE_RANGE_SOURCE_HPP
