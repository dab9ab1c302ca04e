#include "host/io/first_unreadable.hpp"

#include <algorithm>
#include <vector>

namespace zel_host {

unreadable_at first_unreadable(zel::rwb& stream, std::uint64_t start, std::uint32_t size) {
  constexpr std::uint32_t piece = 512;
  std::vector<unsigned char> bytes(std::uint64_t{piece} *
                                   std::max<std::uint32_t>(stream.unit(), 1));
  for (std::uint32_t done = 0; done < size; done += piece) {
    forget_read_failure();
    if (!stream.read(start + done, bytes.data(), std::min(piece, size - done))) {
      return {start + done, last_read_failure()};
    }
  }
  return {start, std::nullopt};
}

}  // namespace zel_host
