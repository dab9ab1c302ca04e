// Reading a range of a virtual disk in large requests, with one reader or several at
// once.
#ifndef ZEL_VHD_DISK_COPY_HPP
#define ZEL_VHD_DISK_COPY_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "commands/disk_look.hpp"
#include "host/io/io_tuning.hpp"
#include "output/output_file.hpp"
#include "output/progress.hpp"
#include "zel/rwb.hpp"

// Bytes asked of the disk per read (io_tuning.hpp says why).
constexpr std::uint32_t copy_request_size = zel_host::io_tuning::copy_request_size;

// Reads bytes [start, start + length) of a disk (which must lie within it) with the
// unit set to 1 byte, writing them to `output` from its offset 0 on and reporting to
// `bar`.
//
// `readers` are independent virtual disk streams of that one disk, each from its own
// pass over the disk item's streams. readers[0] is read on the calling thread, each
// further one on a thread of its own; the requests go out in order, the next to
// whichever reader is free, so with one reader the output is written in sequence. More
// than one reader needs an output that takes writes in any order. Every reader sets
// its unit to 1, so that readers of a fixed image, which set the unit of the host
// stream they share before each read, all set the same unit.
//
// With `look` (the disk's image, look_at_disk()), the bytes of blocks with no table
// entry are zeros without a read: a hole in an output that leaves holes, zeros written
// in any other. Everything else is read through the module, a damaged block included.
//
// Stops with tool_error (exit code 130) on an interrupt, and with tool_error (exit code
// 3) when a read fails; that message names the disk as `disk_name`, the byte offset
// of the first 512 bytes that could not be read and why: when the image's file stream
// recorded one, the system's reason with the byte of the file that failed, else what
// `look` finds in the way (refused_read_cause()). Whatever the number of readers, every
// request before the failing one is read and written first, and the offset named is
// the one a single reader would name.
void copy_disk(const std::vector<zel::rwb*>& readers, const std::string& disk_name,
               std::uint64_t start, std::uint64_t length, output_file& output, progress_bar& bar,
               const disk_look* look);

// Throws tool_error (a usage error) when `length` bytes are more than `limit`: a
// damaged or hostile image can claim a disk of exabytes, whose copy would never end.
void check_copy_length(std::uint64_t length, std::uint64_t limit, const std::string& disk_name);

#endif  // ZEL_VHD_DISK_COPY_HPP
