// What the plugin and the filter answer a client's block status request with, from the
// disk's runs (host/layout/disk_runs.hpp), as qemu-nbd answers it: a block that the image
// does not store is a hole that reads as zeros; stored bytes are data, and zeros as well
// where the file holds a hole under them; bytes that cannot be read are data, so that a
// client reads them and meets the error.
#ifndef ZEL_NBDKIT_COMMON_BLOCK_STATUS_HPP
#define ZEL_NBDKIT_COMMON_BLOCK_STATUS_HPP

#include <cstdint>
#include <vector>

#include "host/layout/disk_runs.hpp"

struct status_extent {
  std::uint64_t offset;
  std::uint64_t length;
  bool hole;  // NBDKIT_EXTENT_HOLE
  bool zero;  // NBDKIT_EXTENT_ZERO
};

// The extents that cover bytes [offset, offset + count) of the disk whose runs are
// `runs` (in order, from byte 0), cut to that range; only the first with `first_only`
// (a client that asks about one extent, NBDKIT_FLAG_REQ_ONE). Bytes that no run covers
// are data. Never empty for a range of one byte or more.
std::vector<status_extent> status_extents(const std::vector<zel_host::disk_run>& runs,
                                          std::uint64_t offset, std::uint64_t count,
                                          bool first_only);

#endif  // ZEL_NBDKIT_COMMON_BLOCK_STATUS_HPP
