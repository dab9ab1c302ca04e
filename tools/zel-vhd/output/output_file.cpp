#include "output/output_file.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "command_line/text.hpp"
#include "command_line/tool_error.hpp"
#include "host/all_zero.hpp"
#include "host/io/io_tuning.hpp"
#include "output/interrupt.hpp"

namespace {

using zel_host::all_zero;
using zel_host::io_tuning::hole_piece;

constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();

// The largest file this process may write (ulimit -f), or no_limit.
std::uint64_t file_size_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return no_limit;
  return limit.rlim_cur;
}

std::string bytes_text(std::uint64_t size) {
  return std::to_string(size) + " bytes (" + human_size(size) + ")";
}

// A write past the file size limit fails with EFBIG (SIGXFSZ is ignored): the message
// says which limit it was.
tool_error file_error(int error_number, const std::string& what) {
  std::string message = what + ": " + std::strerror(error_number);
  const std::uint64_t limit = file_size_limit();
  if (error_number == EFBIG && limit != no_limit) {
    message += ": the file size limit of this process (ulimit -f) is " + bytes_text(limit);
  }
  return tool_error(exit_code::bad_input, message);
}

// "ACTION NAME: REASON" for the errno of the call that just failed, read before any
// string is built: an allocation may change it.
tool_error file_error(const char* action, const std::string& name) {
  const int failure = errno;
  return file_error(failure, action + name);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void check_not_among(const struct stat& output, const std::string& output_name,
                     const std::vector<std::string>& inputs) {
  for (const std::string& input : inputs) {
    struct stat status {};
    if (::stat(input.c_str(), &status) == 0 && same_file(status, output)) {
      throw tool_error(exit_code::bad_input, output_name + " is the input image " + quoted(input) +
                                                 "; refusing to write over it");
    }
  }
}

bool on_tmpfs(int fd) {
  struct statfs system {};
  return ::fstatfs(fd, &system) == 0 && system.f_type == TMPFS_MAGIC;
}

// The text of the symbolic link at `path`, for messages.
std::string link_text(const std::string& path) {
  std::string text(4096, '\0');
  const ssize_t length = ::readlink(path.c_str(), text.data(), text.size());
  text.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return text;
}

// The file that the symbolic link `path` leads to, as an absolute path, with `status`
// set to that file's. Throws tool_error for a link that leads to no file: writing
// through it would make a file where the user may not look for it.
std::string followed_link(const std::string& path, const std::string& shown_name,
                          struct stat& status) {
  if (::stat(path.c_str(), &status) != 0) {
    if (errno != ENOENT) throw file_error("cannot examine ", shown_name);
    throw tool_error(exit_code::bad_input, shown_name + " is a symbolic link to " +
                                               quoted(link_text(path)) +
                                               ", which leads to no file; name the file to "
                                               "write instead");
  }
  const std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr),
                                                        std::free);
  if (resolved == nullptr) throw file_error("cannot examine ", shown_name);
  return resolved.get();
}

}  // namespace

void check_not_an_input(int fd, const std::vector<std::string>& inputs) {
  struct stat status {};
  if (::fstat(fd, &status) == 0) check_not_among(status, "standard output", inputs);
}

output_file::output_file(const std::string& path, bool force, bool sparse,
                         const std::vector<std::string>& inputs)
    : shown_name(path == "-" ? "standard output" : quoted(path)), force(force) {
  if (path == "-") {
    // As gzip does: a disk's bytes on a terminal are of no use and can leave it in any
    // state the bytes happen to set.
    if (::isatty(STDOUT_FILENO) == 1) {
      throw tool_error(exit_code::bad_input,
                       "standard output is a terminal; refusing to write a disk's bytes there: "
                       "redirect it to a file or a pipe (> disk.raw, | command)");
    }
    check_not_an_input(STDOUT_FILENO, inputs);
    fd = STDOUT_FILENO;
    holes = false;
    return;
  }
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno != ENOENT) throw file_error("cannot examine ", shown_name);
    make_pending_file(path, sparse);
    return;
  }
  const bool link = S_ISLNK(status.st_mode);
  const std::string target = link ? followed_link(path, shown_name, status) : path;
  const std::string exists = link ? shown_name + " exists (a symbolic link to " +
                                        quoted(link_text(path)) +
                                        "); add --force to replace the file it leads to"
                                  : shown_name + " exists; add --force to replace it";
  if (S_ISDIR(status.st_mode))
    throw tool_error(exit_code::bad_input, shown_name + " is a directory");
  check_not_among(status, shown_name, inputs);
  if (!force) throw tool_error(exit_code::bad_input, exists);
  replacing = true;
  if (S_ISREG(status.st_mode)) {
    make_pending_file(target, sparse);
  } else {
    // A device or FIFO is written in place; it cannot hold holes.
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw file_error("cannot open ", shown_name);
    holes = false;
  }
}

void output_file::make_pending_file(const std::string& path, bool sparse) {
  file = std::make_unique<pending_file>(path, shown_name);
  fd = file->fd();
  holes = sparse;
  memory = on_tmpfs(fd);
}

output_file::~output_file() {
  // A pending file closes (and is forgotten) by itself.
  if (!committed && file == nullptr && fd > STDOUT_FILENO) ::close(fd);
}

void output_file::reserve(std::uint64_t size) {
  if (file == nullptr) return;
  const std::uint64_t limit = file_size_limit();
  if (size > limit) {
    throw tool_error(
        exit_code::bad_input,
        "cannot write " + shown_name + ": File too large: it needs " + bytes_text(size) +
            ", and the file size limit of this process (ulimit -f) is " + bytes_text(limit));
  }
  if (holes) {
    const bool fits = size <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    if (!fits || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      const int failure = fits ? errno : EFBIG;  // EFBIG: what ftruncate() answers then
      throw file_error(failure, "the file system of " + shown_name + " cannot hold a file of " +
                                    std::to_string(size) + " bytes (" + human_size(size) + ")");
    }
    return;
  }
  struct statvfs space {};
  if (::fstatvfs(fd, &space) != 0) return;  // nothing known: let the writes tell
  const std::uint64_t available = std::uint64_t{space.f_bavail} * space.f_frsize;
  if (size > available) {
    throw tool_error(exit_code::bad_input,
                     "not enough free space for " + shown_name + ": it needs " + human_size(size) +
                         ", and " + human_size(available) +
                         " are free (sparse output, without --no-sparse, may need less)");
  }
}

void output_file::write(std::uint64_t offset, const unsigned char* bytes, std::size_t size) {
  if (!holes) {
    write_all(offset, bytes, size);
    return;
  }
  // Writes each run of pieces that are not all zeros; zero pieces stay holes.
  std::size_t run_start = 0;
  for (std::size_t at = 0; at < size; at += hole_piece) {
    const std::size_t piece = std::min(hole_piece, size - at);
    if (all_zero(bytes + at, piece)) {
      if (run_start < at) write_all(offset + run_start, bytes + run_start, at - run_start);
      run_start = at + piece;
    }
  }
  if (run_start < size) write_all(offset + run_start, bytes + run_start, size - run_start);
}

void output_file::write_all(std::uint64_t offset, const unsigned char* bytes, std::size_t size) {
  // The blocks of a run go to the file before its bytes, except on tmpfs (io_tuning.hpp
  // says why). Where fallocate() is refused, by the file system or for want of space,
  // the write says what is wrong.
  if (takes_writes_in_any_order() && zel_host::io_tuning::allocate_before_writing(memory)) {
    ::fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(size));
  }
  while (size > 0) {
    // A regular file is written at the offset given; other outputs in sequence.
    const ssize_t written = takes_writes_in_any_order()
                                ? ::pwrite(fd, bytes, size, static_cast<off_t>(offset))
                                : ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) {
        stop_if_interrupted();
        continue;
      }
      throw file_error("cannot write ", shown_name);
    }
    bytes += written;
    offset += static_cast<std::uint64_t>(written);
    size -= static_cast<std::size_t>(written);
  }
}

void output_file::commit() {
  if (file != nullptr) file->name(force);
  committed = true;
}

std::string output_file::failure_note() const {
  if (file == nullptr) return shown_name + " holds what was written before";
  if (replacing) return "the partial output was removed and " + shown_name + " left as it was";
  return "the partial output was removed";
}
