// Which parts of the virtual disk the image does not store, for the NBD client's block
// status requests, found without fetching the image's data. nbdcopy asks for the block
// status of a whole range before it reads any of it; a look at the bytes (as the plugin
// makes, zero_runs.hpp) would fetch each data piece from below once for the status and
// again for the read, which over a network doubles the requests. Instead each piece is
// read through the module under a backend_stream::data_probe: a piece that the module
// gives without wanting any of the image's data (a dynamic image's unallocated blocks,
// which it fills from the table alone) and that reads as zeros is a zero run; every
// other piece is data, zeros or not.
#ifndef ZEL_NBDKIT_FILTER_STORED_RUNS_HPP
#define ZEL_NBDKIT_FILTER_STORED_RUNS_HPP

#include <cstdint>
#include <vector>

#include "zel/rwb.hpp"
#include "zero_runs.hpp"

// The runs that cover bytes [offset, offset + count) of `disk` (a virtual disk over
// backend streams, unit 1 byte), in order, adjacent runs of one kind merged, in pieces
// of zero_run_piece bytes from `offset`. With zero_run_scan::first_run, only the first
// run, and no piece is read past the first one of the other kind. Answers false when a
// read below failed (the thread's last read failure says why); `runs` then holds the
// runs before that piece.
bool find_stored_runs(zel::rwb& disk, std::uint64_t offset, std::uint32_t count,
                      std::vector<disk_run>& runs, zero_run_scan scan = zero_run_scan::whole_range);

#endif  // ZEL_NBDKIT_FILTER_STORED_RUNS_HPP
