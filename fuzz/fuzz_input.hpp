// The layout of the fuzz targets' inputs. Fields are read from the front, big-endian;
// bytes past the end read as zeros, so every input is a valid one. The seed writer
// uses the same layout through the append functions.
#ifndef ZEL_FUZZ_FUZZ_INPUT_HPP
#define ZEL_FUZZ_FUZZ_INPUT_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

using bytes = std::vector<std::uint8_t>;

// One read of a virtual disk: set_unit(unit), then read(position, buffer, count).
struct read_request {
  std::uint64_t position = 0;
  std::uint32_t count = 0;
  std::uint32_t unit = 512;
};

// At most this many read requests per input.
constexpr unsigned max_requests = 15;

class input_reader {
 public:
  input_reader(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}

  std::uint8_t u8() { return static_cast<std::uint8_t>(big_endian(1)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(big_endian(4)); }
  std::uint64_t u64() { return big_endian(8); }
  // A request count (up to max_requests), then that many requests.
  std::vector<read_request> requests();
  // The next `count` bytes, or fewer at the end.
  bytes take(std::size_t count);
  bytes rest() { return take(size - at); }

 private:
  std::uint64_t big_endian(unsigned width);

  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
};

void append_u8(bytes& out, std::uint8_t value);
void append_u32(bytes& out, std::uint32_t value);
void append_requests(bytes& out, const std::vector<read_request>& requests);
void append_bytes(bytes& out, const bytes& data);

}  // namespace fuzz

#endif  // ZEL_FUZZ_FUZZ_INPUT_HPP
