#include "disk_reads.hpp"

#include <cstring>
#include <memory>

#include "fuzz_check.hpp"

namespace fuzz {

namespace {

// Bytes [start, end) of `count` units at unit `position`; false when it does not fit.
// A count of 0 touches nothing wherever it points: the empty range at 0, which every
// disk delivers.
bool byte_range(const read_request& request, std::uint64_t& start, std::uint64_t& end) {
  if (request.count == 0) {
    start = end = 0;
    return true;
  }
  std::uint64_t last = 0;
  return !__builtin_add_overflow(request.position, request.count, &last) &&
         !__builtin_mul_overflow(request.position, request.unit, &start) &&
         !__builtin_mul_overflow(last, request.unit, &end);
}

// A read whose range lies beyond 2^64 writes nothing; the buffer is smaller than the
// count asks for, so AddressSanitizer reports a write past it. A dynamic disk answers
// false before any host read; a fixed one answers what its host stream answers (a
// file stream reads nothing and succeeds at unit 0).
void expect_refused(zel::rwb& disk, const read_request& request,
                    const read_expectations& expectations) {
  constexpr unsigned char untouched = 0xA5;
  unsigned char guard[16];
  std::memset(guard, untouched, sizeof guard);
  const host_ledger* dynamic_host = expectations.dynamic_host;
  const std::uint64_t host_reads = dynamic_host != nullptr ? dynamic_host->reads : 0;
  const bool delivered = disk.read(request.position, guard, request.count);
  for (unsigned char byte : guard) check(byte == untouched, "a range beyond 2^64 writes nothing");
  if (dynamic_host != nullptr) {
    check(!delivered && dynamic_host->reads == host_reads,
          "a dynamic range beyond 2^64 fails before any host read");
  }
}

}  // namespace

void exercise_read(zel::rwb& disk, const read_request& request,
                   const read_expectations& expectations) {
  disk.set_unit(request.unit);
  check(disk.unit() == request.unit, "unit() answers the unit last set");
  std::uint64_t start = 0, end = 0;
  if (!byte_range(request, start, end)) {
    expect_refused(disk, request, expectations);
    return;
  }
  const std::uint64_t length = end - start;
  if (length > max_read_bytes) return;

  // Exactly the bytes asked for, so that AddressSanitizer sees a write past them.
  const std::unique_ptr<unsigned char[]> buffer(new unsigned char[length]);
  const bool delivered = disk.read(request.position, buffer.get(), request.count);

  if (const bytes* image = expectations.fixed_image) {
    check(delivered == (end <= image->size()), "a fixed read fails exactly past the image");
    if (delivered) {
      check(length == 0 || std::memcmp(buffer.get(), image->data() + start, length) == 0,
            "a fixed read delivers the image's bytes");
    }
  }

  if (expectations.unit_independent && request.unit != 1) {
    const std::unique_ptr<unsigned char[]> again(new unsigned char[length]);
    disk.set_unit(1);
    const bool delivered_again = disk.read(start, again.get(), static_cast<std::uint32_t>(length));
    check(delivered_again == delivered, "the same bytes read alike at unit 1");
    if (delivered) {
      check(length == 0 || std::memcmp(buffer.get(), again.get(), length) == 0,
            "the same bytes read at unit 1 are equal");
    }
  }
}

}  // namespace fuzz
