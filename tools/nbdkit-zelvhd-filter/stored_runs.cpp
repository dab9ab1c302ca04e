/*
 * Reads the range piece by piece, each under a probe of its own, and grows the last run while the
 * kind stays the same.
 */
#include "stored_runs.hpp"

#include <algorithm>

#include "backend_stream.hpp"
#include "host/all_zero.hpp"

bool find_stored_runs(zel::rwb& disk, std::uint64_t offset, std::uint32_t count,
                      std::vector<disk_run>& runs, zero_run_scan scan) {
  runs.clear();
  std::vector<unsigned char> buffer(zero_run_piece);
  for (std::uint32_t done = 0; done < count;) {
    const std::uint32_t piece = std::min(zero_run_piece, count - done);
    bool zero = false;
    {
      // A read that fails after wanting data leaves `zero` false: the piece counts as data.
      const backend_stream::data_probe probe;
      if (disk.read(offset + done, buffer.data(), piece)) {
        zero = zel_host::all_zero(buffer.data(), piece);
      } else if (!probe.data_wanted()) {
        return false;  // a table entry could not be read
      }
    }
    if (!runs.empty() && runs.back().zero == zero) {
      runs.back().length += piece;
    } else if (!runs.empty() && scan == zero_run_scan::first_run) {
      // Pieces zero, zero, data leave one run of two; the third is dropped.
      break;
    } else {
      runs.push_back({offset + done, piece, zero});
    }
    done += piece;
  }
  return true;
}
