// Which parts of a virtual disk read as zeros, for the NBD client's block status
// requests: nbdcopy and qemu-img skip the zero runs instead of reading them. The module
// does not say which blocks of an image are allocated, so the bytes are read and looked
// at; that costs a read of the data, which the client then reads again, but spares the
// transfer of every zero run, the larger cost.
#ifndef ZEL_NBDKIT_ZERO_RUNS_HPP
#define ZEL_NBDKIT_ZERO_RUNS_HPP

#include <cstdint>
#include <vector>

#include "zel/rwb.hpp"

// Bytes looked at in one piece: the smallest run told apart.
constexpr std::uint32_t zero_run_piece = 64 * 1024;

// A run of bytes of one kind.
struct disk_run {
  std::uint64_t offset;
  std::uint64_t length;
  bool zero;
};

// The runs that cover bytes [offset, offset + count) of `disk` (whose unit must be 1
// byte), in order, adjacent runs of one kind merged, in pieces of zero_run_piece bytes
// from `offset`. Answers false when a read fails; `runs` then holds the runs before the
// failing piece.
bool find_zero_runs(zel::rwb& disk, std::uint64_t offset, std::uint32_t count,
                    std::vector<disk_run>& runs);

#endif  // ZEL_NBDKIT_ZERO_RUNS_HPP
