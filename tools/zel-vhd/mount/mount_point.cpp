/*
 * Resolves the mount point before checking it, so that the error messages quote the user's
 * spelling while the checks and the result use the absolute path. The search for an existing mount
 * compares that path with the kernel's mount table, whose escaped fields are decoded first.
 */
#include "mount/mount_point.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "command_line/text.hpp"
#include "command_line/tool_error.hpp"

const char* const mount_name = "zel-vhd";

namespace {

// mountinfo writes a space, tab, newline and backslash in a path as \ and three octal
// digits.
std::string unescaped(const std::string& field) {
  std::string text;
  for (std::size_t at = 0; at < field.size(); ++at) {
    // At a final backslash substr() starts at the string's end and gives an empty string, so the
    // backslash is copied as it is.
    const std::string digits = field[at] == '\\' ? field.substr(at + 1, 3) : "";
    if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
      text += static_cast<char>(std::stoi(digits, nullptr, 8));
      // Skips the digits; the loop's own step passes the backslash. "a\040b" becomes "a b", since
      // octal 040 is 32, a space.
      at += 3;
    } else {
      text += field[at];
    }
  }
  return text;
}

}  // namespace

bool is_zel_vhd_mount(const std::string& path) {
  // A line: ID PARENT MAJOR:MINOR ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - TYPE SOURCE ...
  std::ifstream table("/proc/self/mountinfo");
  const std::string type = std::string("fuse.") + mount_name;
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, word;
    fields >> id >> parent >> device >> root >> point;
    // The number of optional fields varies, even down to none, so only the lone "-" tells where
    // the type begins.
    while (fields >> word && word != "-") {
    }
    std::string mount_type, source;
    fields >> mount_type >> source;
    if (unescaped(point) == path && mount_type == type && unescaped(source) == mount_name) {
      return true;
    }
  }
  return false;
}

std::string usable_mount_point(const std::string& given) {
  // Given a null buffer, realpath() allocates the result with malloc(), hence free() as the
  // deleter.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(given.c_str(), nullptr),
                                                             &std::free);
  if (resolved == nullptr) {
    // Saved before the message is built, since building strings may change errno.
    const int cause = errno;
    throw tool_error(exit_code::bad_input,
                     "cannot use the mount point " + quoted(given) + ": " + std::strerror(cause));
  }
  const std::string path = resolved.get();
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    const int cause = errno;
    throw tool_error(exit_code::bad_input,
                     "cannot use the mount point " + quoted(given) + ": " + std::strerror(cause));
  }
  if (!S_ISDIR(status.st_mode)) {
    throw tool_error(exit_code::bad_input,
                     "the mount point " + quoted(given) + " is not a directory");
  }
  if (is_zel_vhd_mount(path)) {
    throw tool_error(exit_code::bad_input, "the mount point " + quoted(given) +
                                               " is already a zel-vhd mount; unmount it first "
                                               "(fusermount3 -u)");
  }
  return path;
}
