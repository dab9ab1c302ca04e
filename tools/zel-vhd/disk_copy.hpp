// Reading a range of a virtual disk in large requests.
#ifndef ZEL_VHD_DISK_COPY_HPP
#define ZEL_VHD_DISK_COPY_HPP

#include <cstdint>
#include <string>

#include "output_file.hpp"
#include "progress.hpp"
#include "zel/rwb.hpp"

// Bytes asked of the disk per read: large enough that the per-call costs vanish, small
// enough to stay in the caches.
constexpr std::uint32_t copy_request_size = 4 * 1024 * 1024;

// Reads bytes [start, start + length) of `disk` (which must lie within it) with the
// unit set to 1 byte, writing them to `output` from its offset 0 on and reporting to
// `bar`.
// Stops with tool_error (exit code 130) on an interrupt, and with tool_error (exit code
// 3) when a read fails; that message names the disk as `disk_name` and the byte offset
// of the first 512 bytes that could not be read.
void copy_disk(zel::rwb& disk, const std::string& disk_name, std::uint64_t start,
               std::uint64_t length, output_file& output, progress_bar& bar);

// Throws tool_error (a usage error) when `length` bytes are more than `limit`: a
// damaged or hostile image can claim a disk of exabytes, whose copy would never end.
void check_copy_length(std::uint64_t length, std::uint64_t limit, const std::string& disk_name);

#endif  // ZEL_VHD_DISK_COPY_HPP
