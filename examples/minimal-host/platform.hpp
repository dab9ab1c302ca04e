// The little that minimal-host needs from its operating system: its arguments, its
// environment, files read at an offset, and a dynamic library with its exports.
// platform_posix.cpp gives them through POSIX (open, pread, dlopen); platform_windows.cpp
// through the Windows API (CreateFileW, ReadFile, LoadLibraryW), whose wide-character
// paths it converts from and to UTF-8 at each call. Everything else in the host is the
// same on both.
//
// All text here is UTF-8. Only allocations throw (std::bad_alloc); read_at() and find()
// never throw, so a stream may call them for the module. Objects may be used from one
// thread at a time.
#ifndef MINIMAL_HOST_PLATFORM_HPP
#define MINIMAL_HOST_PLATFORM_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The host itself (main.cpp). The platform's entry point calls it once with the
// command-line arguments that follow the program's name, in UTF-8, after setting up
// standard output and error to pass bytes through unchanged; its result is the exit
// status.
int host_main(const std::vector<std::string>& arguments);

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> environment(const char* name);

// A regular file opened read-only; closed when destroyed.
class file {
 public:
  // Null, with the system's reason in `error`, when `path` cannot be opened or names
  // something other than a regular file.
  static std::unique_ptr<file> open(const std::string& path, std::string& error);
  ~file();
  file(const file&) = delete;
  file& operator=(const file&) = delete;

  // The file's size in bytes when it was opened.
  std::uint64_t size() const { return length; }
  // Reads exactly `bytes` bytes at `offset` into `buffer`. False on an error or an
  // early end of file; the buffer's contents are then unspecified.
  bool read_at(std::uint64_t offset, void* buffer, std::size_t bytes) const;

 private:
#ifdef _WIN32
  using native_handle = void*;  // a HANDLE
#else
  using native_handle = int;  // a file descriptor
#endif
  file(native_handle handle, std::uint64_t length) : handle(handle), length(length) {}

  const native_handle handle;
  const std::uint64_t length;
};

// A dynamic library loaded into the process; unloaded when destroyed, which must come
// after the last use of anything found in it.
class library {
 public:
  // Any function: what find() answers, to be cast to the export's own type.
  using function = void (*)();

  // Loads the library at `path` and resolves all it needs now. Null, with the system's
  // reason in `error`, on failure.
  static std::unique_ptr<library> load(const std::string& path, std::string& error);
  ~library();
  library(const library&) = delete;
  library& operator=(const library&) = delete;

  // The library's export named `name`, or null when it has none.
  function find(const char* name) const;

 private:
  explicit library(void* handle) : handle(handle) {}

  void* const handle;  // dlopen()'s handle, or an HMODULE
};

}  // namespace platform

#endif  // MINIMAL_HOST_PLATFORM_HPP
