// Which parts of a virtual disk read as zeros, for the NBD client's block status
// requests: nbdcopy and qemu-img skip the zero runs instead of reading them. The module
// does not say which blocks of an image are allocated, so the bytes are looked at, as
// cheaply as can be: a piece whose first sector holds data is data, whatever follows,
// and only pieces that start with a zero sector are read whole. Data then costs a read of
// one sector in each piece; zeros, which the client then does not read, cost a whole read
// (a dynamic image's unallocated blocks and a file's holes come as zeros without reading
// the file).
#ifndef ZEL_NBDKIT_ZERO_RUNS_HPP
#define ZEL_NBDKIT_ZERO_RUNS_HPP

#include <cstdint>
#include <vector>

#include "zel/rwb.hpp"

// Bytes looked at in one piece: the smallest run told apart. Reads of this size fill a
// file stream's holes with zeros instead of reading them.
constexpr std::uint32_t zero_run_piece = 1024 * 1024;
// The part of a piece read first.
constexpr std::uint32_t zero_run_probe = 512;

// Block status looks at no more than this per request, in the plugin and the filter
// alike: the client asks again for the rest. Wider scans cost little more. Data costs
// the plugin one probe per piece and the filter a table entry; zeros, which cost the
// plugin a read of the whole piece, are then not read by the client. nbdcopy asks about
// 128 MiB at a time: two requests where 16 MiB took eight.
constexpr std::uint32_t extents_scan_limit = 64 * 1024 * 1024;

// A run of bytes of one kind.
struct disk_run {
  std::uint64_t offset;
  std::uint64_t length;
  bool zero;
};

// How far a scan goes: over the whole range, or to the end of the run at its start
// (for a client that asks about one extent only).
enum class zero_run_scan { whole_range, first_run };

// The runs that cover bytes [offset, offset + count) of `disk` (whose unit must be 1
// byte), in order, adjacent runs of one kind merged, in pieces of zero_run_piece bytes
// from `offset`. A zero run holds only zeros; a data run holds pieces whose first
// zero_run_probe bytes are not all zeros, or that hold a nonzero byte further on. With
// zero_run_scan::first_run, only the first run, and no piece is read past the first one
// of the other kind. Answers false when a read fails; `runs` then holds the runs before
// the failing piece.
bool find_zero_runs(zel::rwb& disk, std::uint64_t offset, std::uint32_t count,
                    std::vector<disk_run>& runs, zero_run_scan scan = zero_run_scan::whole_range);

#endif  // ZEL_NBDKIT_ZERO_RUNS_HPP
