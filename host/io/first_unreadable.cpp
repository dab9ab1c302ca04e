#include "host/io/first_unreadable.hpp"

#include <algorithm>
#include <vector>

namespace zel_host {

unreadable_at first_unreadable(zel::rwb& stream, std::uint64_t start, std::uint32_t size) {
  constexpr std::uint32_t piece = 512;
  std::vector<unsigned char> bytes(std::uint64_t{piece} *
                                   std::max<std::uint32_t>(stream.unit(), 1));
  // Counted in 64 bits: in 32, a size above 4 GiB - 512 would wrap to 0 at its last
  // piece and start the search again.
  for (std::uint64_t done = 0; done < size; done += piece) {
    forget_read_failure();
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(piece, size - done));
    if (!stream.read(start + done, bytes.data(), count)) {
      return {start + done, last_read_failure()};
    }
  }
  return {start, std::nullopt};
}

}  // namespace zel_host
