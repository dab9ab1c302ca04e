// The bytes of one object that lies far away (the export of the plugin below an nbdkit
// filter, an object on a web server), fetched by byte ranges, several at once. A
// readahead_cache (readahead_cache.hpp) reads through one; a source knows how to fetch,
// the cache decides what and when.
#ifndef ZEL_HOST_IO_REMOTE_RANGE_SOURCE_HPP
#define ZEL_HOST_IO_REMOTE_RANGE_SOURCE_HPP

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zel_host {

// Why a fetch failed, for the reads that needed its bytes.
struct range_failure {
  // What a read of those bytes answers: EIO, ETIMEDOUT, ECONNRESET, ESTALE, ... (> 0).
  int error_number = EIO;
  // Words for a message: "the server answered 500 Internal Server Error". May be empty.
  std::string reason;
};

// Lanes are what lets fetches run at once: contexts of the plugin below, HTTP
// connections. Each lane is used by one thread of the cache at a time, and a lane's
// fetches follow one another on that thread.
//
// Threads: size() and lanes() may be called from any thread. open_lane(k) and fetch(k, ...)
// are called on lane k's thread only, so different lanes are called at once. The
// destructor runs after every call has returned, and no call follows it.
class range_source {
 public:
  virtual ~range_source() = default;

  // The object's size in bytes; it does not change.
  virtual std::uint64_t size() const = 0;

  // How many lanes fetches may use, at least 1. It does not change.
  virtual std::size_t lanes() const = 0;

  // Opens lane `lane` (1 <= lane < lanes()) and answers nullopt, or answers why it could
  // not be opened: the cache then goes on without it and never calls that lane again.
  // Called once per lane before its first fetch, on the lane's own thread, so that the
  // lanes open in parallel and in the background, while lane 0 (open from the start)
  // already fetches. A source whose lanes need no opening does nothing.
  virtual std::optional<range_failure> open_lane(std::size_t lane) {
    static_cast<void>(lane);
    return std::nullopt;
  }

  // Fetches bytes [offset, offset + count) into `buffer` on lane `lane`, an open lane,
  // and answers nullopt once all of them are there, or answers why they are not (the
  // buffer may then hold some of them). The range lies within size() and count > 0.
  virtual std::optional<range_failure> fetch(std::size_t lane, void* buffer, std::uint64_t count,
                                             std::uint64_t offset) = 0;
};

}  // namespace zel_host

#endif  // ZEL_HOST_IO_REMOTE_RANGE_SOURCE_HPP
