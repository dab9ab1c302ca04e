// The largest disk that nbdkit can serve: it counts a disk's bytes in a signed 64-bit
// number, and a size of 2^63 or more fails every connection (a negative size, or -1,
// its sign of an error). An image whose disk is that large cannot be served at all.
#ifndef ZEL_NBDKIT_COMMON_SERVABLE_SIZE_HPP
#define ZEL_NBDKIT_COMMON_SERVABLE_SIZE_HPP

#include <cstdint>
#include <limits>
#include <string>

constexpr std::uint64_t largest_servable_size = std::numeric_limits<std::int64_t>::max();

// Why the disk of image `name`, of `size` bytes, cannot be served, in the words of an
// image left out ("'NAME' is left out: ..."); empty when it can be.
std::string unservable_size(const std::string& name, std::uint64_t size);

#endif  // ZEL_NBDKIT_COMMON_SERVABLE_SIZE_HPP
