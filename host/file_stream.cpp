#include "host/file_stream.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "host/error.hpp"
#include "host/unit_range.hpp"

namespace zel_host {

namespace {

// Bytes a thread reads from maps before it drops their pages.
constexpr std::uint64_t mapped_bytes_kept = 4 * 1024 * 1024;

// Reads of this size or more ask the file system for holes first: two lseek() calls
// then cost about 1% of the copy.
constexpr std::uint64_t hole_search_size = 256 * 1024;

std::string quoted(const std::string& path) { return "'" + path + "'"; }

error system_error(const std::string& what, const std::string& path) {
  return error("cannot " + what + " " + quoted(path) + ": " + std::strerror(errno));
}

// Closes the descriptor unless a stream took it.
struct descriptor {
  int fd;
  ~descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

owned<file_stream> file_stream::open(const std::string& path) {
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open; it changes
  // nothing for the regular files that are read.
  descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0) throw system_error("open", path);
  struct stat status {};
  if (::fstat(file.fd, &status) != 0) throw system_error("examine", path);
  if (S_ISDIR(status.st_mode)) throw error(quoted(path) + " is a directory, not an image file");
  if (!S_ISREG(status.st_mode)) {
    throw error(quoted(path) +
                " is not a regular file (a device, FIFO or socket); only files can be read");
  }

  const auto length = static_cast<std::uint64_t>(status.st_size);
  if (length > std::numeric_limits<std::size_t>::max()) {
    throw error(quoted(path) + " is too large to map in this process");
  }
  const unsigned char* bytes = nullptr;
  if (length > 0) {
    void* map = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, file.fd, 0);
    if (map == MAP_FAILED) throw system_error("map", path);
    bytes = static_cast<const unsigned char*>(map);
  }
  try {
    owned<file_stream> stream(new file_stream(path, bytes, length, file.fd));
    file.fd = -1;
    return stream;
  } catch (...) {
    if (bytes != nullptr) ::munmap(const_cast<unsigned char*>(bytes), length);
    throw;
  }
}

file_stream::file_stream(std::string path, const unsigned char* bytes, std::uint64_t size, int fd)
    : path(std::move(path)), bytes(bytes), length(size), fd(fd) {}

file_stream::~file_stream() {
  if (bytes != nullptr) ::munmap(const_cast<unsigned char*>(bytes), length);
  ::close(fd);
}

void file_stream::destroy() { delete this; }

const char* file_stream::origin() { return path.c_str(); }

std::uint32_t file_stream::unit() { return current_unit.load(std::memory_order_relaxed); }

void file_stream::set_unit(std::uint32_t unit) {
  current_unit.store(unit, std::memory_order_relaxed);
}

bool file_stream::read(std::uint64_t position, void* buffer, std::uint32_t count) {
  const std::uint64_t unit = current_unit.load(std::memory_order_relaxed);
  std::uint64_t start = 0;
  std::uint64_t bytes_wanted = 0;
  if (!unit_range_within(position, count, unit, length, start, bytes_wanted)) return false;
  auto* out = static_cast<unsigned char*>(buffer);
  if (bytes_wanted < hole_search_size) {
    if (bytes_wanted > 0) std::memcpy(out, bytes + start, bytes_wanted);
    count_mapped(bytes_wanted);
  } else {
    count_mapped(copy_around_holes(start, start + bytes_wanted, out));
  }
  return true;
}

std::uint64_t file_stream::copy_around_holes(std::uint64_t start, std::uint64_t end,
                                             unsigned char* out) {
  std::uint64_t copied = 0;
  for (std::uint64_t at = start; at < end;) {
    const std::uint64_t data = std::min(next_data(at), end);
    std::memset(out + (at - start), 0, data - at);
    if (data == end) break;
    std::uint64_t hole = std::min(next_hole(data), end);
    if (hole <= data) hole = end;  // an answer that makes no sense: copy the rest
    std::memcpy(out + (data - start), bytes + data, hole - data);
    copied += hole - data;
    at = hole;
  }
  return copied;
}

// Copying from the map is right for holes too, so where the file system cannot say,
// the answers make everything data.
std::uint64_t file_stream::next_data(std::uint64_t position) const {
  const off_t found = ::lseek(fd, static_cast<off_t>(position), SEEK_DATA);
  if (found < 0) return errno == ENXIO ? length : position;  // ENXIO: only a hole follows
  return std::max(static_cast<std::uint64_t>(found), position);
}

std::uint64_t file_stream::next_hole(std::uint64_t position) const {
  const off_t found = ::lseek(fd, static_cast<off_t>(position), SEEK_HOLE);
  return found < 0 ? length : static_cast<std::uint64_t>(found);
}

void file_stream::count_mapped(std::uint64_t bytes_read) {
  // Per thread, so that parallel readers share no counter: a dynamic image's virtual
  // disk reads its host stream twice per sector.
  thread_local std::uint64_t unreleased = 0;
  unreleased += bytes_read;
  if (unreleased < mapped_bytes_kept) return;
  unreleased = 0;
  // Can only fail for a range that is not mapped, and this one is.
  ::madvise(const_cast<unsigned char*>(bytes), length, MADV_DONTNEED);
}

std::uint64_t file_stream::size() { return length; }

std::uint32_t file_stream::native_unit() { return 512; }

bool file_stream::request_a(std::uint32_t, std::uint32_t, std::uint32_t) { return false; }

bool file_stream::request_b(std::uint32_t, std::uint32_t, std::uint32_t) { return false; }

}  // namespace zel_host
