// Reading a range of a virtual disk with its runs (disk_runs.hpp) at hand: the bytes of
// a block with no table entry read as zeros by definition, so they are filled in
// without asking the module, and only the rest is read through it. Every other run, an
// unreadable one included, still goes to the module, so that its refusal is seen.
#ifndef ZEL_HOST_LAYOUT_RUN_READS_HPP
#define ZEL_HOST_LAYOUT_RUN_READS_HPP

#include <cstdint>
#include <vector>

#include "host/layout/disk_runs.hpp"
#include "zel/rwb.hpp"

namespace zel_host {

// The outcome of read_with_runs(): what was left out and, when a read failed, which.
struct run_read {
  bool read = true;                // every piece asked of the module was read
  bool all_unallocated = false;    // the range lies wholly in unallocated runs: not read
  std::uint64_t failed_start = 0;  // when !read: the piece that failed, in the disk's bytes
  std::uint32_t failed_size = 0;
};

// Reads bytes [start, start + size) of `disk` (unit 1) into `buffer`. `runs` are the
// disk's runs from byte 0, in order (runs_within() of them for a stream that starts
// later); where they are empty or do not cover a byte, the byte is read. Unallocated
// pieces are zero-filled in `buffer` unless the whole range is unallocated and
// `fill_unallocated` is false: then `buffer` is left as it was. Neighbouring pieces
// that are read go out as one read.
run_read read_with_runs(zel::rwb& disk, const std::vector<disk_run>& runs, std::uint64_t start,
                        unsigned char* buffer, std::uint32_t size, bool fill_unallocated = true);

}  // namespace zel_host

#endif  // ZEL_HOST_LAYOUT_RUN_READS_HPP
