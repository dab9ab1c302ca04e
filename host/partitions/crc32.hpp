// The CRC-32 of GPT headers and entry arrays (the one of zlib and Ethernet: polynomial
// 0x04C11DB7, reflected, initial value and final xor 0xFFFFFFFF).
#ifndef ZEL_HOST_PARTITIONS_CRC32_HPP
#define ZEL_HOST_PARTITIONS_CRC32_HPP

#include <cstddef>
#include <cstdint>

namespace zel_host {

// The CRC-32 of `length` bytes at `bytes`.
std::uint32_t crc32(const unsigned char* bytes, std::size_t length);

}  // namespace zel_host

#endif  // ZEL_HOST_PARTITIONS_CRC32_HPP
