#include "host/io/file_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "host/error.hpp"
#include "host/io/io_tuning.hpp"
#include "host/io/read_windows.hpp"
#include "host/io/unit_range.hpp"
#include "host/quoted.hpp"

namespace zel_host {

namespace {

using io_tuning::hole_search_size;
using io_tuning::largest_pread;
using io_tuning::page_size;
using io_tuning::window_read_limit;

// The calling thread's windows, made at its first window read and freed when the
// thread ends.
thread_local std::unique_ptr<read_windows> thread_windows;

// The two windows that served the calling thread's last window reads, copied out of
// its set so that the next read, which mostly wants one of them (a dynamic disk's
// table and data windows in turn; its unallocated blocks read one table window over
// and over), finds it with loads that depend on nothing but the thread: a
// thread-local of a trivial type needs no guard. [0] is the later one.
struct recent_window {
  std::uint64_t owner;  // 0 for none
  std::uint64_t start;
  std::uint64_t end;
  const unsigned char* bytes;

  bool holds(std::uint64_t stream, std::uint64_t from, std::uint64_t to) const {
    return owner == stream && start <= from && to <= end;
  }
};
thread_local recent_window recent[2] = {{0, 0, 0, nullptr}, {0, 0, 0, nullptr}};

// errno is read before any string is built: an allocation may change it.
error system_error(const char* what, const std::string& path) {
  const int failure = errno;
  return error(std::string("cannot ") + what + " " + quoted(path) + ": " + std::strerror(failure));
}

// Closes the descriptor unless a stream took it.
struct descriptor {
  int fd;
  ~descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// How far one pread() loop got: `done` bytes delivered, then `error_number` (0 when
// the file ended) if fewer than asked.
struct pread_result {
  std::uint64_t done = 0;
  int error_number = 0;
};

// Reads up to bytes [start, end) into `out`, stopping once at least `enough` bytes are
// there: retries EINTR and continues short reads, as long as each pread() gives bytes.
pread_result pread_until(int fd, std::uint64_t start, std::uint64_t end, std::uint64_t enough,
                         unsigned char* out) {
  pread_result result;
  while (result.done < enough) {
    const std::uint64_t asked = std::min(end - start - result.done, largest_pread);
    const ssize_t got =
        ::pread(fd, out + result.done, asked, static_cast<off_t>(start + result.done));
    if (got > 0) {
      result.done += static_cast<std::uint64_t>(got);
    } else if (got == 0) {
      return result;
    } else if (errno != EINTR) {
      result.error_number = errno;
      return result;
    }
  }
  return result;
}

}  // namespace

owned<file_stream> file_stream::open(const std::string& path, read_failure_log* failures) {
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
  owned<file_stream> stream(
      new file_stream(path, file.fd, static_cast<std::uint64_t>(status.st_size), failures));
  file.fd = -1;
  return stream;
}

file_stream::file_stream(std::string path, int fd, std::uint64_t size, read_failure_log* failures)
    : path(std::move(path)),
      fd(fd),
      length(size),
      id(read_windows::new_owner()),
      failures(failures) {}

file_stream::~file_stream() { ::close(fd); }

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
  if (bytes_wanted == 0) return true;
  if (bytes_wanted < window_read_limit) {
    const std::uint64_t end = start + bytes_wanted;
    for (const recent_window& window : recent) {
      if (window.holds(id, start, end)) {
        std::memcpy(out, window.bytes + (start - window.start), bytes_wanted);
        return true;
      }
    }
    return read_through_window(start, end, out);
  }
  if (bytes_wanted < hole_search_size) return read_exactly(start, start + bytes_wanted, out);
  return read_around_holes(start, start + bytes_wanted, out);
}

bool file_stream::read_through_window(std::uint64_t start, std::uint64_t end, unsigned char* out) {
  read_windows* windows = read_windows::of_thread(thread_windows);
  if (windows == nullptr) return read_exactly(start, end, out);
  // Stops once the bytes asked for are in: the rest of the window may reach into a range
  // that cannot be read, and only the read asked for may fail.
  const auto fill = [this, end](std::uint64_t from, std::uint64_t to, unsigned char* bytes) {
    return pread_until(fd, from, to, end - from, bytes).done;
  };
  // Never one of the recent two, which served reads the set has not seen.
  const read_windows::window* found =
      windows->find_or_fill(id, start, end, length, fill, recent[0].bytes, recent[1].bytes);
  if (found == nullptr) return read_exactly(start, end, out);  // says why
  if (recent[0].bytes != found->bytes) recent[1] = recent[0];
  recent[0] = {id, found->start, found->end, found->bytes};
  std::memcpy(out, found->bytes + (start - found->start), end - start);
  return true;
}

bool file_stream::read_exactly(std::uint64_t start, std::uint64_t end, unsigned char* out) {
  // A destination just past its source within a page makes the copies slow (see
  // io_tuning.hpp): such reads go through the bounce buffer, placed half a page away
  // from both ends, so that neither copy meets that distance.
  const auto distance = (reinterpret_cast<std::uintptr_t>(out) - start) % page_size;
  read_windows* windows =
      io_tuning::needs_bounce_buffer(distance) ? read_windows::of_thread(thread_windows) : nullptr;
  if (windows == nullptr) {
    const pread_result result = pread_until(fd, start, end, end - start, out);
    if (result.done == end - start) return true;
    record_failure(start + result.done, result.error_number);
    return false;
  }
  unsigned char* const bounce =
      windows->bounce() + (reinterpret_cast<std::uintptr_t>(out) + page_size / 2) % page_size;
  for (std::uint64_t at = start; at < end;) {
    const std::uint64_t piece = std::min<std::uint64_t>(end - at, read_windows::window_size);
    const pread_result result = pread_until(fd, at, at + piece, piece, bounce);
    if (result.done < piece) {
      record_failure(at + result.done, result.error_number);
      return false;
    }
    std::memcpy(out + (at - start), bounce, piece);
    at += piece;
  }
  return true;
}

bool file_stream::read_around_holes(std::uint64_t start, std::uint64_t end, unsigned char* out) {
  for (std::uint64_t at = start; at < end;) {
    const std::uint64_t data = std::min(next_data(at), end);
    if (data == end) {
      // Only holes up to `end`, or the file no longer reaches there.
      if (!still_reaches(at, end)) return false;
      std::memset(out + (at - start), 0, end - at);
      return true;
    }
    std::memset(out + (at - start), 0, data - at);
    std::uint64_t hole = std::min(next_hole(data), end);
    if (hole <= data) hole = end;  // an answer that makes no sense: read the rest
    if (!read_exactly(data, hole, out + (data - start))) return false;
    at = hole;
  }
  return true;
}

// Reading is right for holes too, so where the file system cannot say, the answers
// make everything data.
std::uint64_t file_stream::next_data(std::uint64_t position) const {
  const off_t found = ::lseek(fd, static_cast<off_t>(position), SEEK_DATA);
  if (found < 0) return errno == ENXIO ? length : position;  // ENXIO: only a hole follows
  return std::max(static_cast<std::uint64_t>(found), position);
}

std::uint64_t file_stream::next_hole(std::uint64_t position) const {
  const off_t found = ::lseek(fd, static_cast<off_t>(position), SEEK_HOLE);
  return found < 0 ? length : static_cast<std::uint64_t>(found);
}

bool file_stream::still_reaches(std::uint64_t position, std::uint64_t end) const {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    record_failure(position, errno);
    return false;
  }
  const auto now = static_cast<std::uint64_t>(status.st_size);
  if (now >= end) return true;
  record_failure(std::max(position, now), 0);
  return false;
}

void file_stream::record_failure(std::uint64_t offset, int error_number) const {
  read_failure failure;
  failure.offset = offset;
  failure.error_number = error_number;
  if (error_number == 0) {
    struct stat status {};
    failure.file_end =
        ::fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : offset;
  }
  try {
    failure.path = path;
  } catch (...) {
    // No memory for the name: the failure is still recorded, nameless.
  }
  record_read_failure(failure, failures);
}

std::uint64_t file_stream::size() { return length; }

std::uint32_t file_stream::native_unit() { return 512; }

bool file_stream::request_a(std::uint32_t, std::uint32_t, std::uint32_t) { return false; }

bool file_stream::request_b(std::uint32_t, std::uint32_t, std::uint32_t) { return false; }

}  // namespace zel_host
