/*
 * Decodes fuzz bytes into numbers, read requests and byte runs, and encodes the same layout for
 * seeds. The reader's methods share one cursor that stops at the end of the data, so the order of
 * calls decides which bytes each field gets.
 */
#include "fuzz_input.hpp"

#include <algorithm>

namespace fuzz {

namespace {

void append_big_endian(bytes& out, std::uint64_t value, unsigned width) {
  for (unsigned i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

std::uint64_t input_reader::big_endian(unsigned width) {
  std::uint64_t value = 0;
  // Missing bytes become the low ones: with only 0x12 left, u32() gives 0x12000000.
  for (unsigned i = 0; i < width; ++i) value = value << 8 | (at < size ? data[at++] : 0);
  return value;
}

std::vector<read_request> input_reader::requests() {
  // The modulo keeps any count byte in range: 15 gives 15 requests, 16 gives none.
  std::vector<read_request> out(u8() % (max_requests + 1));
  for (read_request& request : out) {
    request.position = u64();
    request.count = u32();
    request.unit = u32();
  }
  return out;
}

bytes input_reader::take(std::size_t count) {
  // The cursor never exceeds size, so the subtraction cannot wrap.
  const std::size_t length = std::min(count, size - at);
  bytes out(data + at, data + at + length);
  at += length;
  return out;
}

void append_u8(bytes& out, std::uint8_t value) { out.push_back(value); }

void append_u32(bytes& out, std::uint32_t value) { append_big_endian(out, value, 4); }

void append_requests(bytes& out, const std::vector<read_request>& requests) {
  append_u8(out, static_cast<std::uint8_t>(requests.size()));
  for (const read_request& request : requests) {
    append_big_endian(out, request.position, 8);
    append_u32(out, request.count);
    append_u32(out, request.unit);
  }
}

void append_bytes(bytes& out, const bytes& data) {
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace fuzz
