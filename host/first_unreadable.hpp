// Where a failed read of a stream starts to fail, for a host's error message.
#ifndef ZEL_HOST_FIRST_UNREADABLE_HPP
#define ZEL_HOST_FIRST_UNREADABLE_HPP

#include <cstdint>

#include "zel/rwb.hpp"

namespace zel_host {

// After a read of `size` units at `start` failed: the position of its first 512 units
// (or fewer, at its end) that cannot be read, found by reading them again one piece at
// a time; `start` when the failure does not repeat. The caller must be the one thread
// calling `stream` meanwhile.
std::uint64_t first_unreadable(zel::rwb& stream, std::uint64_t start, std::uint32_t size);

}  // namespace zel_host

#endif  // ZEL_HOST_FIRST_UNREADABLE_HPP
