/*
 * Lists a file's data ranges, in order and cut to a given length, by alternating lseek's SEEK_DATA
 * and SEEK_HOLE. An empty list means nothing but holes, while nullopt means the ranges could not
 * be learned.
 */
#include "host/layout/file_extents.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zel_host {

std::optional<std::vector<file_extent>> file_data_extents(const std::string& path,
                                                          std::uint64_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<file_extent> extents;
  bool known = true;
  std::uint64_t at = 0;
  while (at < length) {
    const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) {
      known = errno == ENXIO;  // ENXIO: only holes from here to the end
      break;
    }
    // The file's end counts as a hole, so data running up to it still gets an end.
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) {
      known = false;
      break;
    }
    const auto start = static_cast<std::uint64_t>(data);
    const std::uint64_t end = std::min(length, static_cast<std::uint64_t>(hole));
    if (start >= end) break;
    extents.push_back({start, end - start});
    at = end;
  }
  ::close(fd);
  if (!known) return std::nullopt;
  return extents;
}

}  // namespace zel_host
