// Where a failed read of a stream starts to fail, and why, for a host's error message.
#ifndef ZEL_HOST_IO_FIRST_UNREADABLE_HPP
#define ZEL_HOST_IO_FIRST_UNREADABLE_HPP

#include <cstdint>
#include <optional>

#include "host/io/read_failure.hpp"
#include "zel/rwb.hpp"

namespace zel_host {

struct unreadable_at {
  std::uint64_t position;  // in the stream's unit
  // What the host file stream recorded when that piece failed on this thread; none
  // when it recorded nothing (the module refused the read by itself, say).
  std::optional<read_failure> cause;
};

// After a read of `size` units at `start` failed: the position of its first 512 units
// (or fewer, at its end) that cannot be read, found by reading them again one piece at
// a time on the calling thread; `start`, without a cause, when the failure does not
// repeat. The caller must be the one thread calling `stream` meanwhile.
unreadable_at first_unreadable(zel::rwb& stream, std::uint64_t start, std::uint32_t size);

}  // namespace zel_host

#endif  // ZEL_HOST_IO_FIRST_UNREADABLE_HPP
