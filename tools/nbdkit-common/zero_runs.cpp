/*
 * Sorts a range into zero and data runs piece by piece, reading a whole piece only when its first
 * sector is all zeros.
 */
#include "zero_runs.hpp"

#include <algorithm>

#include "host/all_zero.hpp"

bool find_zero_runs(zel::rwb& disk, std::uint64_t offset, std::uint32_t count,
                    std::vector<disk_run>& runs, zero_run_scan scan) {
  runs.clear();
  std::vector<unsigned char> buffer(zero_run_piece);
  for (std::uint32_t done = 0; done < count;) {
    // The last piece may be short: 2.5 MiB gives pieces of 1 MiB, 1 MiB and 512 KiB.
    const std::uint32_t piece = std::min(zero_run_piece, count - done);
    const std::uint32_t probe = std::min(zero_run_probe, piece);
    if (!disk.read(offset + done, buffer.data(), probe)) return false;
    bool zero = zel_host::all_zero(buffer.data(), probe);
    if (zero && piece > probe) {
      if (!disk.read(offset + done, buffer.data(), piece)) return false;
      zero = zel_host::all_zero(buffer.data(), piece);
    }
    if (!runs.empty() && runs.back().zero == zero) {
      runs.back().length += piece;
    } else if (!runs.empty() && scan == zero_run_scan::first_run) {
      // The piece of the other kind has been looked at but is not added, so one run remains.
      break;
    } else {
      runs.push_back({offset + done, piece, zero});
    }
    done += piece;
  }
  return true;
}
