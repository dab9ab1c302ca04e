#include "output/pending_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "command_line/text.hpp"
#include "command_line/tool_error.hpp"
#include "output/interrupt.hpp"

namespace {

// "ACTION NAME: REASON" for the errno of the call that just failed, read before any
// string is built: an allocation may change it.
tool_error system_error(const char* action, const std::string& name) {
  const int failure = errno;
  return tool_error(exit_code::bad_input, action + name + ": " + std::strerror(failure));
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The longest name the directory's file system takes (255 where it does not say).
std::size_t longest_name(const std::string& directory) {
  const long longest = ::pathconf(directory.c_str(), _PC_NAME_MAX);
  return longest > 0 ? static_cast<std::size_t>(longest) : 255;
}

// A fresh hidden name for a file that becomes `base`: ".BASE.partial-XXXXXX", with
// BASE cut so that the whole takes at most `longest` bytes.
std::string hidden_name(const std::string& base, std::size_t longest) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::mt19937 random{std::random_device{}()};
  const std::string suffix = ".partial-";
  constexpr std::size_t random_letters = 6;
  std::string name = "." + base.substr(0, longest - 1 - suffix.size() - random_letters) + suffix;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
  for (std::size_t letter = 0; letter < random_letters; ++letter) name += letters[pick(random)];
  return name;
}

// Calls `make(name)` with fresh hidden names for `base` in `directory` until it
// succeeds or fails other than for a name taken; answers its last result, with errno.
template <typename Make>
bool with_fresh_name(const std::string& directory, const std::string& base, std::string& path,
                     Make make) {
  const std::size_t longest = longest_name(directory);
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = directory + "/" + hidden_name(base, longest);
    if (make(path)) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

mode_t new_file_permissions() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

pending_file::pending_file(const std::string& final_name, const std::string& shown_name)
    : final_name(final_name),
      shown_name(shown_name),
      directory(directory_of(final_name)),
      base(base_name(final_name)) {
  if (base.empty() || base == "." || base == "..") {
    throw tool_error(exit_code::bad_input, shown_name + " names a directory, not a file");
  }
  // An unnamed file has no name to check: a name too long would fail only at the end.
  if (base.size() > longest_name(directory)) {
    errno = ENAMETOOLONG;
    throw system_error("cannot create ", shown_name);
  }
  descriptor = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (descriptor < 0) {
    // No unnamed files here: the file system says EOPNOTSUPP, a kernel that predates
    // them EISDIR (it takes the flag for O_DIRECTORY) or EINVAL.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      throw system_error("cannot create ", shown_name);
    }
    make_hidden(base);
  }
  if (::fstat(descriptor, &written) != 0) throw system_error("cannot create ", shown_name);
}

pending_file::~pending_file() {
  if (descriptor >= 0) ::close(descriptor);
  // Only the file written goes: another program's file at the name stays.
  struct stat now {};
  if (!hidden.empty() && ::lstat(hidden.c_str(), &now) == 0 && same_file(now, written)) {
    ::unlink(hidden.c_str());
  }
}

void pending_file::make_hidden(const std::string& base) {
  const bool made = with_fresh_name(directory, base, hidden, [this](const std::string& path) {
    descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    return descriptor >= 0;
  });
  if (!made) {
    hidden.clear();
    throw system_error("cannot create ", shown_name);
  }
}

namespace {

// Gives the unnamed file open on `fd` the name `path`, which must not exist. Through
// /proc, as any user may; without /proc, through the descriptor itself, which needs
// the right to read any file (root has it).
bool link_unnamed(int fd, const std::string& path) {
  const std::string open_file = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, open_file.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return true;
  }
  return errno == ENOENT && ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
}

}  // namespace

void pending_file::keep_attributes_of_replaced() {
  struct stat replaced {};
  if (::stat(final_name.c_str(), &replaced) != 0 || !S_ISREG(replaced.st_mode)) {
    ::fchmod(descriptor, new_file_permissions());
    return;
  }
  // Owner and group where the system lets this user give them (root always), else the
  // group alone (one this user belongs to), else neither; the permissions in any case.
  if (::fchown(descriptor, replaced.st_uid, replaced.st_gid) != 0) {
    // A group that is not one of this user's stays as made: nothing to report.
    const int group_kept = ::fchown(descriptor, static_cast<uid_t>(-1), replaced.st_gid);
    static_cast<void>(group_kept);
  }
  ::fchmod(descriptor, replaced.st_mode & 0777);
}

void pending_file::close_file() {
  const int fd = descriptor;
  descriptor = -1;
  // A file system that writes late (NFS, FUSE) reports its failures here; one that
  // waits there may be cut short by an interrupt, which then ends the command.
  if (::close(fd) != 0) {
    if (errno == EINTR) stop_if_interrupted();
    throw system_error("cannot write ", shown_name);
  }
}

tool_error pending_file::appeared() const {
  return tool_error(exit_code::bad_input,
                    shown_name + " appeared while it was written; add --force to replace it");
}

void pending_file::name(bool replace) {
  if (replace) {
    keep_attributes_of_replaced();
  } else if (!hidden.empty()) {
    ::fchmod(descriptor, new_file_permissions());  // it was made 0600 while it was seen
  }
  if (hidden.empty() && !replace) {
    link_final_name();
  } else {
    // To replace a file in one step, rename() needs a name to move: a hidden one, for
    // the moment between link() and rename().
    if (hidden.empty()) link_hidden_name();
    close_file();
    rename_hidden_name(replace);
  }
  done = true;
}

void pending_file::link_final_name() {
  // link() never replaces a file: the final name at once.
  if (!link_unnamed(descriptor, final_name)) {
    if (errno == EEXIST) throw appeared();
    throw system_error("cannot create ", shown_name);
  }
  try {
    close_file();
  } catch (const tool_error&) {
    hidden = final_name;  // the destructor removes it, if it is still the file written
    throw;
  }
}

void pending_file::link_hidden_name() {
  const bool linked = with_fresh_name(directory, base, hidden, [this](const std::string& path) {
    return link_unnamed(descriptor, path);
  });
  if (!linked) {
    hidden.clear();
    throw system_error("cannot create ", shown_name);
  }
}

void pending_file::rename_hidden_name(bool replace) {
  // rename() goes by name: the file there must be the one written.
  struct stat now {};
  if (::lstat(hidden.c_str(), &now) != 0 || !same_file(now, written)) {
    throw tool_error(exit_code::bad_input, "the temporary file " + quoted(hidden) + " of " +
                                               shown_name + " was replaced by another program");
  }
  if (!replace) {
    // Refuses atomically a file that another program made meanwhile. A file system
    // without that check gets one just before rename() instead.
    if (::renameat2(AT_FDCWD, hidden.c_str(), AT_FDCWD, final_name.c_str(), RENAME_NOREPLACE) ==
        0) {
      hidden.clear();
      return;
    }
    const int failure = errno;
    if (failure == EEXIST || (failure == EINVAL && ::lstat(final_name.c_str(), &now) == 0)) {
      throw appeared();
    }
    errno = failure;
    if (failure != EINVAL) throw system_error("cannot create ", shown_name);
  }
  if (::rename(hidden.c_str(), final_name.c_str()) != 0) {
    throw system_error("cannot create ", shown_name);
  }
  hidden.clear();
}
