// Reads a virtual disk stream as a fuzz input asks and checks what holds for any image.
#ifndef ZEL_FUZZ_DISK_READS_HPP
#define ZEL_FUZZ_DISK_READS_HPP

#include <cstdint>

#include "fuzz_host.hpp"
#include "fuzz_input.hpp"
#include "zel/rwb.hpp"

namespace fuzz {

// The most bytes one request may ask for before it is skipped, so that an input runs
// in milliseconds: a dynamic disk costs up to two host reads per 512-byte sector, and
// a huge unit asks for gigabytes in one count. Ranges that do not fit in 64 bits are
// always tried, since they must fail without writing anything.
constexpr std::uint64_t max_read_bytes = 64 * 1024;

// What a read can be held to beyond "no crash, no write outside the buffer".
struct read_expectations {
  // The image of a fixed disk: a read delivers exactly the image's bytes at its byte
  // range, and fails when that range ends past the image.
  const bytes* fixed_image = nullptr;
  // A dynamic disk's host ledger: a range that does not fit in 64 bits fails before
  // any host read.
  const host_ledger* dynamic_host = nullptr;
  // No host fault is armed, so the same bytes read alike in any unit: the request is
  // read again at unit 1 and must give the same answer.
  bool unit_independent = true;
};

void exercise_read(zel::rwb& disk, const read_request& request,
                   const read_expectations& expectations);

}  // namespace fuzz

#endif  // ZEL_FUZZ_DISK_READS_HPP
