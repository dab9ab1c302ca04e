// Whether a stretch of bytes holds only zeros: how the hosts find the holes they leave
// unwritten, the runs of zeros they report and the unused entries of a partition table.
#ifndef ZEL_HOST_ALL_ZERO_HPP
#define ZEL_HOST_ALL_ZERO_HPP

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace zel_host {

// True when all `length` bytes at `bytes` are 0 (and for none): a memcmp against a page
// of zeros, a page at a time, so that any length can be checked.
inline bool all_zero(const unsigned char* bytes, std::size_t length) {
  static const unsigned char zeros[4096] = {};
  for (std::size_t at = 0; at < length; at += sizeof zeros) {
    if (std::memcmp(bytes + at, zeros, std::min(length - at, sizeof zeros)) != 0) return false;
  }
  return true;
}

}  // namespace zel_host

#endif  // ZEL_HOST_ALL_ZERO_HPP
