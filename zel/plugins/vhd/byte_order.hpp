// The one place where the module turns the big-endian integers of the VHD format into
// host order.
#ifndef ZEL_PLUGINS_VHD_BYTE_ORDER_HPP
#define ZEL_PLUGINS_VHD_BYTE_ORDER_HPP

#include <cstdint>

inline std::uint32_t big_endian_to_host(std::uint32_t stored) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return stored;
#else
  return __builtin_bswap32(stored);
#endif
}

inline std::uint64_t big_endian_to_host(std::uint64_t stored) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return stored;
#else
  return __builtin_bswap64(stored);
#endif
}

// Converts a stored field in place.
template <class T>
void convert_field(T& field) {
  field = big_endian_to_host(field);
}

#endif  // ZEL_PLUGINS_VHD_BYTE_ORDER_HPP
